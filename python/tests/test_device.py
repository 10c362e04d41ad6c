"""kolm.Device against scripted devices (the exact bytes, hostile answers) and kolmsim (values,
faults, waits that can be interrupted)."""

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import kolm
from conftest import frame

H = bytes.fromhex

# Each call, the one message it must send, the device's answer, and what the call gives back.
EXCHANGES = [
    (lambda d: d.read(0x17),
     "51 05000000 0101 0100 17 90",
     "52 06000000 0101 0200 17 00 8D", 0),
    (lambda d: d.read([0x17, 0xC0, 0xDC]),
     "51 0F000000 0101 0100 17 0101 0100 C0 0101 0100 DC E4",
     "52 18000000 0101 0200 1700 0101 0500 C0 10270000 0101 0500 DC 00000000 9A",
     {0x17: 0, 0xC0: 10000, 0xDC: 0}),
    (lambda d: d.write({0x05: 0xA5, 0xC0: 10000}),
     "43 0F000000 0501 0200 05A5 0501 0500 C0 10270000 FA",
     "52 0F000000 0501 0200 05A5 0501 0500 C0 10270000 EB", None),
    (lambda d: d.port(),
     "51 0A000000 0101 0100 48 0101 0100 4C 0B",
     "52 12000000 0101 0500 48 FF000000 0101 0500 4C 1F000000 DC",
     kolm.Port(directions=0xFF, levels=0x1F)),
    (lambda d: d.set_port(directions=0x0F, levels=0x01),
     "43 12000000 0501 0500 48 0F000000 0501 0500 4C 01000000 F1",
     "52 12000000 0501 0500 48 0F000000 0501 0500 4C 01000000 E2", None),
]


@pytest.mark.parametrize("call,sent,reply,result", EXCHANGES)
def test_each_call_sends_one_message_and_reads_its_reply(scripted, call, sent, reply, result):
    device = scripted(answer=lambda f: H(reply))
    with kolm.Device("127.0.0.1", port=device.port, timeout=5) as dev:
        assert call(dev) == result
    assert device.frames == [H(sent)]


def test_port_repr_is_hex():
    assert repr(kolm.Port(0xFF, 0x1F)) == "Port(directions=0xFF, levels=0x1F)"


def test_values_round_trip_through_every_plain_register(kolmsim):
    sim = kolmsim()
    # Every register but port A and the ADC's, which the device gives a behaviour of its own.
    special = {0x48, 0x4C, 0xC0, 0xC4, 0xC8, 0xCC}
    eight = {off: (off * 37 + 1) & 0xFF for off in range(0x18)}
    wide = {off: (0x89ABCDEF ^ (off << 24) ^ off) & 0xFFFFFFFF
            for off in range(0x18, 0xE0, 4) if off not in special}
    with kolm.Device("127.0.0.1", port=sim.port) as dev:
        dev.write({**eight, **wide})
        assert dev.read(list(eight) + list(wide)) == {**eight, **wide}
        assert dev.read(0x05) == eight[0x05]
        assert dev.read(0xC0) == 10000
        assert dev.port().directions == 0xFF
        dev.set_port(directions=0x0F, levels=0x50)
        assert dev.port() == kolm.Port(0x0F, dev.port().levels)
        assert dev.port().levels & 0xF0 == 0x50


BAD_ARGUMENTS = [
    (lambda d: d.read(0x19), ValueError, "no register at offset 0x19"),
    (lambda d: d.read(0xE0), ValueError, "no register at offset 0xE0"),
    (lambda d: d.read(0x100), ValueError, "no register at offset 256"),
    (lambda d: d.read(-1), ValueError, "no register at offset -1"),
    (lambda d: d.read([0x17, 0x1A]), ValueError, "no register at offset 0x1A"),
    (lambda d: d.read([]), ValueError, "No register was given"),
    (lambda d: d.read("17"), ValueError, "'17' is not a register of the map."),
    (lambda d: d.read(True), TypeError, "must be an int, not bool"),
    (lambda d: d.write({0x05: 256}), ValueError, "does not fit the 8-bit register 0x05"),
    (lambda d: d.write({0x05: -1}), ValueError, "does not fit the 8-bit register 0x05"),
    (lambda d: d.write({0x18: 2**32}), ValueError, "does not fit the 32-bit register 0x18"),
    (lambda d: d.write({0x18: 2**70}), ValueError, "must be"),
    (lambda d: d.write({0x19: 1}), ValueError, "no register at offset 0x19"),
    (lambda d: d.write({0x05: 1.5}), TypeError, "must be an int, not float"),
    (lambda d: d.write({}), ValueError, "No register was given"),
    (lambda d: d.set_port(), ValueError, "needs directions, levels or both"),
    (lambda d: d.set_port(directions=0x100), ValueError, "directions must be 0 to 255"),
    (lambda d: d.set_port(levels=-1), ValueError, "levels must be 0 to 255"),
    (lambda d: list(d.watch_port(interval=0)), ValueError, "interval"),
    (lambda d: list(d.watch_port(count=0)), ValueError, "count"),
]


@pytest.mark.parametrize("call,error,text", BAD_ARGUMENTS)
def test_bad_arguments_are_refused_before_anything_is_sent(scripted, call, error, text):
    device = scripted(answer=lambda f: None)
    with kolm.Device("127.0.0.1", port=device.port) as dev:
        with pytest.raises(error, match=text):
            call(dev)
        time.sleep(0.05)
    assert device.received == b""


@pytest.mark.parametrize("kwargs,error,text", [
    ({"port": 0}, ValueError, "port must be 1 to 65535, not 0"),
    ({"port": 65536}, ValueError, "port must be 1 to 65535, not 65536"),
    ({"timeout": 0}, ValueError, "timeout must be a number of seconds above 0"),
    ({"timeout": float("nan")}, ValueError, "timeout must be"),
    ({"timeout": "5"}, TypeError, "timeout must be a number of seconds"),
])
def test_bad_connection_arguments(kwargs, error, text):
    with pytest.raises(error, match=text):
        kolm.Device("127.0.0.1", **kwargs)


def test_the_device_s_error_lines_are_a_device_error(scripted):
    lines = [b"Item 1: no register at offset 19.", b"Item 2: unknown DID 0777."]
    items = b"".join(H("010E") + len(l).to_bytes(2, "little") + l for l in lines)
    device = scripted(answer=lambda f: frame("E", items))
    with kolm.Device("127.0.0.1", port=device.port) as dev:
        with pytest.raises(kolm.DeviceError) as error:
            dev.read(0x17)
    assert str(error.value) == "\n".join(l.decode() for l in lines)


def test_the_device_s_control_characters_are_escaped_as_kolmctl_shows_them(scripted):
    line = b"Item 1: \x1b[2J\rno\nforged\x00hidden"
    items = H("010E") + len(line).to_bytes(2, "little") + line
    device = scripted(answer=lambda f: frame("E", items))
    with kolm.Device("127.0.0.1", port=device.port) as dev:
        with pytest.raises(kolm.DeviceError) as error:
            dev.read(0x17)
    assert str(error.value) == "Item 1: \\u001b[2J\\rno\\nforged\\u0000hidden"


@pytest.mark.parametrize("host,shown", [("127.0.0.1\0junk", "127.0.0.1\\\\u0000junk"), ("", "")])
def test_a_host_that_no_name_can_be_is_refused_before_connecting(host, shown):
    with pytest.raises(ValueError, match=f"^'{shown}' is not a host name or address"):
        kolm.Device(host)


REPLY_FAULTS = [
    ("badsum", kolm.ProtocolError, "Bad checksum"),
    ("othermid", kolm.DeviceError, "Reply with MID E instead of R"),
]


@pytest.mark.parametrize("fault,error,text", REPLY_FAULTS)
def test_kolmsim_s_faults_raise_their_errors_and_the_next_call_works(kolmsim, fault, error, text):
    sim = kolmsim(fault + "=2")
    with kolm.Device("127.0.0.1", port=sim.port) as dev:
        assert dev.read(0xC0) == 10000
        with pytest.raises(error, match=text):
            dev.read(0xC0)
        assert dev.read(0xC0) == 10000


def read_17(dev):
    return dev.read(0x17)


@pytest.mark.parametrize("call,reply,text", [
    (read_17, "52 06000000 0101 0200 16 00 8E", "Reply item 1 does not answer the read of 17"),
    (read_17, "52 00000000 AE", "The reply has 0 items for 1 request\\."),
    (read_17, "58 06000000 0101 0200 17 00 87", "Reply with MID 58 instead of R"),
    # A write is answered by the value the register took: another value is no answer.
    (lambda d: d.write({0x05: 0xA5}), "52 06000000 0501 0200 05 A4 F7",
     "Reply item 1 does not answer the write of 05"),
])
def test_a_reply_that_does_not_answer_is_a_protocol_error(scripted, call, reply, text):
    device = scripted(answer=lambda f: H(reply))
    with kolm.Device("127.0.0.1", port=device.port) as dev:
        with pytest.raises(kolm.ProtocolError, match=text):
            call(dev)


def test_no_answer_is_a_timeout_within_the_time_given(kolmsim):
    sim = kolmsim("silent")
    with kolm.Device("127.0.0.1", port=sim.port, timeout=0.3) as dev:
        started = time.monotonic()
        with pytest.raises(TimeoutError, match="No reply within 0.3 s"):
            dev.read(0x17)
        assert time.monotonic() - started < 2


def test_a_late_answer_is_never_taken_for_the_next_one(scripted):
    answers = {0x17: "52 06000000 0101 0200 17 00 8D",
               0xC0: "52 09000000 0101 0500 C0 10270000 A7"}
    held = []

    # The answer to the first message comes only with the answer to the second.
    def answer(request):
        if not held:
            held.append(request)
            return None
        return H(answers[held[0][-2]]) + H(answers[request[-2]])

    device = scripted(answer=answer)
    with kolm.Device("127.0.0.1", port=device.port, timeout=0.3) as dev:
        with pytest.raises(TimeoutError):
            dev.read(0x17)
        assert dev.read(0xC0) == 10000


def test_no_device_is_a_connection_error():
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    with pytest.raises(ConnectionError, match=f"No connection to 127.0.0.1:{port}"):
        kolm.Device("127.0.0.1", port=port, timeout=2)


def ipv6_loopback():
    import socket
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


@pytest.mark.skipif(not ipv6_loopback(), reason="no IPv6 loopback here")
def test_a_device_on_ipv6(kolmsim):
    sim = kolmsim(listen="::1")
    with kolm.Device("::1", port=sim.port, timeout=5) as dev:
        assert dev.read(0xC0) == 10000
    port = sim.port
    sim.stop()
    with pytest.raises(ConnectionError, match=rf"No connection to \[::1\]:{port}: .*refused"):
        kolm.Device("::1", port=port, timeout=2)


def test_a_device_that_hangs_up_is_a_connection_error_and_stays_closed(kolmsim):
    sim = kolmsim("close=1")
    dev = kolm.Device("127.0.0.1", port=sim.port)
    assert dev.read(0xC0) == 10000
    with pytest.raises(ConnectionError):
        dev.read(0xC0)
    assert dev.closed
    with pytest.raises(ConnectionError, match="is closed"):
        dev.read(0xC0)


@pytest.mark.parametrize("garbage,error", [
    (b"\xff" * 64, kolm.ProtocolError),                          # announces 4 GiB
    (H("52 01001000") + b"\0" * 32, kolm.ProtocolError),        # 1 MiB + 1 announced
    (frame("R", H("0101 0100")), kolm.ProtocolError),             # an item cut off
    (H("52 06000000 0101 0200 17 00 00"), kolm.ProtocolError),  # a bad checksum
])
def test_the_interpreter_survives_a_hostile_device(scripted, garbage, error):
    device = scripted(answer=lambda f: garbage)
    with kolm.Device("127.0.0.1", port=device.port, timeout=2) as dev:
        with pytest.raises(error):
            dev.read(0x17)


def test_a_device_that_hangs_up_at_once(scripted):
    device = scripted(on_connect=b"\x52\x01", close_after_connect=True)
    with kolm.Device("127.0.0.1", port=device.port, timeout=2) as dev:
        with pytest.raises(ConnectionError):
            dev.read(0x17)


def test_waits_leave_the_interpreter_to_other_threads(kolmsim):
    sim = kolmsim("silent")
    dev = kolm.Device("127.0.0.1", port=sim.port, timeout=1)
    errors = []
    waiter = threading.Thread(target=lambda: errors.append(pytest.raises(TimeoutError,
                                                                          dev.read, 0x17)))
    counted = 0
    waiter.start()
    while waiter.is_alive():
        counted += 1
    assert errors and counted > 10000
    dev.close()


def test_watch_port_yields_the_moving_inputs(kolmsim):
    sim = kolmsim()
    with kolm.Device("127.0.0.1", port=sim.port) as dev:
        seen = list(dev.watch_port(interval=0.05, count=3))
    assert len(seen) == 3 and len(set(seen)) == 3
    assert all(isinstance(p, kolm.Port) and p.directions == 0xFF for p in seen)


def test_ctrl_c_ends_a_wait_with_keyboard_interrupt(kolmsim):
    sim = kolmsim("silent")
    script = textwrap.dedent(f"""
        import kolm, time
        dev = kolm.Device("127.0.0.1", port={sim.port}, timeout=60)
        print("waiting", flush=True)
        started = time.monotonic()
        try:
            dev.read(0x17)
        except KeyboardInterrupt:
            print("interrupted after %.1f s" % (time.monotonic() - started), flush=True)
    """)
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True,
                             env=os.environ)
    assert child.stdout.readline() == "waiting\n"
    time.sleep(0.3)
    child.send_signal(signal.SIGINT)
    out, _ = child.communicate(timeout=10)
    assert child.returncode == 0
    assert out.startswith("interrupted after ")
