"""Registers by name: kolm.RegisterMap read from YAML over the device's own, kolm.Device reading
and writing named registers in their types against kolmsim, and bad values or maps refused with
kolmctl's sentences before anything is sent."""

import pytest

import kolm

BENCH_MAP = """registers:
  - {name: gain, offset: 0x18, type: f32, unit: V/V, description: Input stage gain}
  - {name: temp, offset: 0x1C, type: i32, scale: 0.01, unit: degC}
  - {name: count, offset: 0x20, type: u64, words: high-first}
  - {name: mode, offset: 0x05, type: u8, enum: {0: idle, 1: run, 2: cal}}
  - {name: flags, offset: 0x06, type: u8, fields: {ready: 0, fault: 3, level: 4-6}}
  - {name: serial, offset: 0x28, type: u32, access: r}
"""


@pytest.fixture
def bench_map(tmp_path):
    path = tmp_path / "bench.yaml"
    path.write_text(BENCH_MAP)
    return path


def test_the_map_by_name_and_offset(bench_map):
    regs = kolm.RegisterMap(bench_map)
    assert regs["temp"] == kolm.Register("temp", 0x1C, "i32", "degC", 0.01, 0.0, "rw", "", {}, {},
                                         None)
    assert regs["gain"].description == "Input stage gain"
    assert regs[0x05].enum == {0: "idle", 1: "run", 2: "cal"}
    assert regs["flags"].fields == {"ready": (0, 0), "fault": (3, 3), "level": (4, 6)}
    assert regs["count"].words == "high-first"
    assert regs["serial"].access == "r"
    assert regs[0xC0].name == "adc.rate" and regs["adc.rate"].unit == "Hz"
    assert regs[0x17].name is None and regs[0x17].type == "u8"
    assert 0x24 not in regs and "nothing" not in regs
    with pytest.raises(KeyError):
        regs["nothing"]
    device = kolm.RegisterMap()
    assert len(device) == 74
    assert [r.offset for r in device] == sorted(r.offset for r in device)


def test_a_bad_map_is_one_line(tmp_path):
    path = tmp_path / "bad.yaml"
    path.write_text("registers:\n  - {name: g1, offset: 0x19, type: u32}\n")
    with pytest.raises(ValueError, match=r"bad.yaml:2:24: the device has no register at offset "
                                         r"0x19\.$"):
        kolm.RegisterMap(path)
    with pytest.raises(ValueError, match="it is a folder"):
        kolm.Device("127.0.0.1", map=tmp_path)


def test_read_and_write_by_name(kolmsim, bench_map):
    sim = kolmsim()
    with kolm.Device("127.0.0.1", port=sim.port, map=bench_map) as dev:
        dev.write({"gain": 2.25, "temp": -12.34, "count": 2**32 + 2, "mode": "cal",
                   "flags": {"ready": 1, "level": 5}, 0x17: 0x5A})
        assert dev.read("temp") == pytest.approx(-12.34)
        assert dev.read(["gain", "mode", "count", "flags", 0x17, 0x20]) == {
            "gain": 2.25, "mode": "cal", "count": 2**32 + 2,
            "flags": {"ready": 1, "fault": 0, "level": 5}, 0x17: 0x5A, 0x20: 1}
        dev.write({"flags": "fault", "adc.range": "+-5V", "adc.rate": 10000})
        assert dev.read(["flags", "adc.range", "adc.rate", 0xC0]) == {
            "flags": {"ready": 0, "fault": 1, "level": 0}, "adc.range": "+-5V",
            "adc.rate": 10000, 0xC0: 10000}


@pytest.mark.parametrize("values, sentence", [
    ({"mode": "fast"}, "'fast' is not a label of mode: idle, run, cal."),
    ({"mode": 256}, "256 is out of the range of mode (u8: raw 0 to 255)."),
    ({"temp": 21474836.48}, "21474836.48 is out of the range of temp"),
    ({"serial": 1}, "serial is read-only (access r); nothing is written."),
    ({"flags": {"stale": 1}}, "'stale' is not a field of flags: ready, fault, level."),
    ({"nothing": 1}, "'nothing' is not a register of the map."),
])
def test_a_bad_value_sends_nothing(scripted, bench_map, values, sentence):
    device = scripted()
    with kolm.Device("127.0.0.1", port=device.port, map=bench_map) as dev:
        with pytest.raises(ValueError) as error:
            dev.write(values)
        assert str(error.value).startswith(sentence)
    assert bytes(device.received) == b""
