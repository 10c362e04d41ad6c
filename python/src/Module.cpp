// The extension module kolm._kolm: the device, captures and streams of this room handed to Python.
// Arguments are checked and converted while the interpreter is held; every wait on a device or a
// file runs with it released. A device's wait ends on Ctrl+C at once (the interpreter's wake-up
// descriptor is watched by the client's loop); a capture's asks between its polls. The
// package kolm (kolm/__init__.py) puts the public names together.
#include <python/Captures.h>
#include <python/Device.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <memory>
#include <unistd.h>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <client/RegisterMap.h>
#include <protocol/KolmDevice.h>

namespace py = pybind11;

namespace kolmpkg {

namespace {

// The package's own exception types; made once when the module is imported.
PyObject* DeviceErrorType = nullptr;
// Null until the module's init fills it. TranslateErrors hands it to PyErr_SetString, so both
// types have to exist before the translator is registered.
PyObject* ProtocolErrorType = nullptr;

// Runs the interpreter's signal handlers; true when one raised (KeyboardInterrupt), whose error
// then stands for the call that waited.
bool PythonInterrupted() {
    // The waits that call this run with the interpreter released, and PyErr_CheckSignals may run
    // Python code, so the interpreter is taken back for the length of the check. On a thread other
    // than the main one the check runs no handler and returns 0.
    const py::gil_scoped_acquire Gil;
    return PyErr_CheckSignals() != 0;
}

// Ctrl+C for a wait on the client's loop, without polling: while the call waits, the
// interpreter's wake-up descriptor (what signal.set_wakeup_fd sets) is a pipe that the loop
// watches, so a signal wakes the loop, which then runs the interpreter's handlers. Only the main
// thread gets signals, and only there is the descriptor set; elsewhere a wait is not interrupted.
// The pipe is made once and kept for the process, so that a wait costs no new descriptor. Made
// and ended with the interpreter held.
class TPythonInterrupt {
public:
    TPythonInterrupt() {
        // The statics are filled by the first call that waits and reused by the later ones. The
        // thread's ident is compared with PyThread_get_thread_ident below, which counts in the
        // same numbers.
        static const unsigned long KMainThread = PyLong_AsUnsignedLong(
            py::module_::import("threading").attr("main_thread")().attr("ident").ptr());
        static const std::array<int, 2> KPipe = MakePipe();
        // Kept for the process: the interpreter may end before a static's destructor would run.
        static PyObject* const KSetWakeupFd =
            py::object(py::module_::import("signal").attr("set_wakeup_fd")).release().ptr();
        // Off the main thread, or when no pipe could be made, hRead stays -1: the descriptor is
        // left alone, the destructor has nothing to undo, and the wait itself still goes ahead.
        if (PyThread_get_thread_ident() != KMainThread || KPipe[0] < 0) {
            return;
        }
        // set_wakeup_fd returns the descriptor that was set before, or -1 when there was none;
        // fOld keeps it for the destructor. hRead is set last, so it marks an installation that
        // has succeeded.
        fOld = py::reinterpret_borrow<py::object>(KSetWakeupFd)(KPipe[1]);
        fSetWakeupFd = py::reinterpret_borrow<py::object>(KSetWakeupFd);
        hRead = KPipe[0];
    }
    ~TPythonInterrupt() {
        if (hRead < 0) {
            return;
        }
        try {
            fSetWakeupFd(fOld);
        } catch (const py::error_already_set&) {
        }
    }
    TPythonInterrupt(const TPythonInterrupt&) = delete;
    TPythonInterrupt& operator=(const TPythonInterrupt&) = delete;

    // The result carries the bare descriptor and a function pointer and owns nothing. This object
    // therefore has to live until the wait has ended, because its destructor changes the wake-up
    // descriptor that the wait depends on.
    TInterrupt Interrupt() const { return TInterrupt{hRead, PythonInterrupted, true}; }

private:
    static std::array<int, 2> MakePipe() {
        std::array<int, 2> Ends{-1, -1};
        // O_NONBLOCK is required, because signal.set_wakeup_fd refuses a blocking descriptor.
        // O_CLOEXEC keeps both ends out of programs that the process starts. On failure the pair
        // is negative, which the constructor tests through KPipe[0].
        if (::pipe2(Ends.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
            return {-1, -1};
        }
        return Ends;
    }

    int hRead = -1;
    py::object fSetWakeupFd;
    py::object fOld;
};

// A whole number argument; TypeError for anything else, ValueError (What, the number) when it is
// outside Min..Max.
long long IntArg(py::handle Value, std::string_view What, long long Min, long long Max) {
    // Python's bool is a subclass of int, so PyLong_Check alone would take True as 1. Integers of
    // other types, such as numpy's, are no subclass of int and get the TypeError as well.
    if (!PyLong_Check(Value.ptr()) || PyBool_Check(Value.ptr())) {
        throw py::type_error(std::string(What) + " must be an int, not " +
                             std::string(Py_TYPE(Value.ptr())->tp_name) + ".");
    }
    // A number too large for long long gives -1 with Overflow set and raises no Python error.
    // Without the flag, 2**70 would pass as -1 wherever the caller's range includes negative
    // numbers, as it does for offsets.
    int Overflow = 0;
    const long long N = PyLong_AsLongLongAndOverflow(Value.ptr(), &Overflow);
    if (Overflow != 0 || N < Min || N > Max) {
        throw EValueError(std::string(What) + " must be " + std::to_string(Min) + " to " +
                          std::to_string(Max) + ", not " + py::str(Value).cast<std::string>() +
                          ".");
    }
    return N;
}

std::uint8_t OffsetArg(py::handle Value) {
    // The full range is allowed here so that a number such as 300 gets CheckOffset's sentence
    // about the registers instead of a plain range error. The cast below is exact because
    // CheckOffset has passed only 0 to 0xFF.
    const long long N = IntArg(Value, "A register offset", LLONG_MIN, LLONG_MAX);
    CheckOffset(N);
    return static_cast<std::uint8_t>(N);
}

std::uint16_t PortArg(py::handle Value) {
    return static_cast<std::uint16_t>(IntArg(Value, "The port", 1, 65535));
}

double SecondsArg(py::handle Value, const std::string& What) {
    // Checks the type only. Zero, negative numbers and NaN pass through; for a device's timeout
    // the constructor of TDevice refuses them.
    if (PyBool_Check(Value.ptr()) || !(PyFloat_Check(Value.ptr()) || PyLong_Check(Value.ptr()))) {
        throw py::type_error(What + " must be a number of seconds, not " +
                             std::string(Py_TYPE(Value.ptr())->tp_name) + ".");
    }
    return Value.cast<double>();
}

py::object MakePort(std::uint32_t Directions, std::uint32_t Levels) {
    // Port belongs to the Python package, so it is looked up when a value is made and not while
    // this module loads. Once kolm has been imported, the import is a lookup among the loaded
    // modules.
    return py::module_::import("kolm").attr("Port")(Directions, Levels);
}

TAcquireArgs AcquireArgs(const std::string& Host, py::handle Port, py::handle Rate, bool bScan,
                         const std::string& Range, py::handle Seconds, py::handle Timeout) {
    // Everything is copied out of the Python objects here, while the interpreter is held. The
    // result refers to none of them, so the caller can release the interpreter and work from it
    // alone.
    TAcquireArgs A;
    CheckHost(Host);
    A.Host = Host;
    A.Port = PortArg(Port);
    A.RateHz = IntArg(Rate, "The rate", 1, KADCMaxRate);
    A.bScan = bScan;
    A.RangeIndex = RangeIndexOf(Range);
    // None becomes infinity, a time without an end. Only a stream can get here with None, since
    // _capture refuses it before it calls this function.
    A.Seconds = Seconds.is_none() ? HUGE_VAL : SecondsArg(Seconds, "The time");
    A.TimeoutS = SecondsArg(Timeout, "The timeout");
    return A;
}

// A sample block of the device library as an int16 array (scans, channels) that owns the block:
// the samples are not copied.
py::array BlockArray(void* Block, std::size_t Channels) {
    // The block starts with a 32-bit count of the sample bytes that follow, and the samples start
    // at byte 4. With 2 channels a count of 4000 gives 4000 / (2 * 2) = 1000 scans; bytes that do
    // not fill a whole scan are left out by the division.
    const auto* Bytes = static_cast<const char*>(Block);
    const std::uint32_t Count = ReadU32(std::string_view(Bytes, 4), 0);
    // The capsule is the array's base object, so the block lives as long as the array or a view of
    // it and is then released with std::free. Block must therefore come from malloc, and the
    // caller must not free it. Made before the array, the capsule also frees the block if building
    // the array throws.
    const py::capsule Owner(Block, [](void* P) { std::free(P); });
    const auto Scans = static_cast<py::ssize_t>(Count / (2 * Channels));
    // A step to the next scan is 2 * Channels bytes and a step to the next channel is 2, so the
    // samples of one scan lie side by side. The type is little-endian 16-bit whatever the host's
    // own order is.
    return py::array(py::dtype("<i2"), {Scans, static_cast<py::ssize_t>(Channels)},
                     {static_cast<py::ssize_t>(2 * Channels), py::ssize_t{2}}, Bytes + 4, Owner);
}

// A register map as Python holds it: shared by the RegisterMap object and the devices using it.
using TMapRef = std::shared_ptr<TRegisterMap>;

// A map entry as the package's Register tuple.
py::object RegisterOf(const TRegEntry& E) {
    py::dict Enum;
    for (const TRegLabel& L : E.Enum) {
        Enum[py::int_(L.Raw)] = L.Label;
    }
    py::dict Fields;
    for (const TRegField& F : E.Fields) {
        Fields[py::str(F.Name)] = py::make_tuple(F.First, F.Last);
    }
    // The values are passed by position, so their order has to agree with the Register type in the
    // package. An empty name becomes None, and the word order is given only for a register that is
    // Wide().
    return py::module_::import("kolm").attr("Register")(
        E.Name.empty() ? py::object(py::none()) : py::object(py::str(E.Name)), E.Offset,
        std::string(RegTypeName(E.Type)), E.Unit, E.Scale, E.Bias, E.bReadOnly ? "r" : "rw",
        E.Description, Enum, Fields,
        E.Wide() ? py::object(py::str(E.Words == TWordOrder::LowFirst ? "low-first" : "high-first"))
                 : py::object(py::none()));
}

// Tries the variant's alternatives one after another and takes what remains as fields. A new
// alternative in TRegTyped needs a branch of its own here, or std::get below throws
// std::bad_variant_access.
py::object PyOfTyped(const TRegTyped& Value) {
    if (const auto* U = std::get_if<std::uint64_t>(&Value)) {
        return py::int_(*U);
    }
    if (const auto* I = std::get_if<std::int64_t>(&Value)) {
        return py::int_(*I);
    }
    if (const auto* R = std::get_if<double>(&Value)) {
        return py::float_(*R);
    }
    if (const auto* L = std::get_if<TRegLabelText>(&Value)) {
        return py::str(L->Label);
    }
    py::dict Fields;
    for (const TRegFieldValue& F : std::get<TRegFields>(Value).Values) {
        Fields[py::str(F.Name)] = py::int_(F.Value);
    }
    return Fields;
}

// A Python value for a named register: an int (numpy's too), a float, a label or the text of
// fields, or a dict of fields. ValueError with kolmctl's sentence when it does not fit.
TRegTyped TypedOfPy(const TRegEntry& E, py::handle Value) {
    // Tested first because a bool also passes PyIndex_Check further down and would be written as 0
    // or 1.
    if (PyBool_Check(Value.ptr())) {
        throw py::type_error("The value of " + E.Name + " must be a number or a label, not bool.");
    }
    if (PyUnicode_Check(Value.ptr())) {
        return ValueFromText(E, Value.cast<std::string>());
    }
    if (PyDict_Check(Value.ptr())) {
        TRegFields Fields;
        // The field names are taken as given, without a look at E. Each value must be an int from
        // 0 to LLONG_MAX, so the cast to unsigned keeps it unchanged.
        for (const auto& [Key, V] : py::reinterpret_borrow<py::dict>(Value)) {
            Fields.Values.push_back(TRegFieldValue{
                py::str(Key).cast<std::string>(),
                static_cast<std::uint64_t>(IntArg(V, "A field's value", 0, LLONG_MAX))});
        }
        return Fields;
    }
    // Stands before the float test because numpy's integers have __float__ too, and a double holds
    // whole numbers exactly only up to 2**53. The number goes on as decimal text, so 2**80 reaches
    // the map's own range check instead of overflowing on the way.
    if (PyIndex_Check(Value.ptr())) {
        // Python's whole numbers have no bounds; the map's sentence says which apply.
        return ValueFromText(E,
                             py::str(py::reinterpret_steal<py::object>(PyNumber_Index(Value.ptr())))
                                 .cast<std::string>());
    }
    // The __float__ test lets in numbers that are not Python floats, such as numpy's float32.
    if (PyFloat_Check(Value.ptr()) || py::hasattr(Value, "__float__")) {
        return Value.cast<double>();
    }
    throw py::type_error("The value of " + E.Name + " must be a number or a label, not " +
                         std::string(Py_TYPE(Value.ptr())->tp_name) + ".");
}

// A register given by its offset (an int) or by its name in Map; Entry is null for an offset.
struct TKey {
    // Points into the map, so the map has to outlive the key. ReadKeys uses it again after the
    // wait, to decode the reply.
    const TRegEntry* Entry = nullptr;
    std::uint8_t RegOff = 0;
};
// Text is always taken as a name, so "0x18" is looked up in the map and not read as an offset.
// Whatever is not text goes to OffsetArg, which raises TypeError unless it is an int.
TKey KeyArg(const TRegisterMap& Map, py::handle Key) {
    if (PyUnicode_Check(Key.ptr())) {
        const std::string Name = Key.cast<std::string>();
        const TRegEntry* E = Map.ByName(Name);
        if (E == nullptr) {
            throw EValueError("'" + Name + "' is not a register of the map.");
        }
        return TKey{E, E->Offset};
    }
    return TKey{nullptr, OffsetArg(Key)};
}

// The values of Keys (offsets or names) from one message: a named register's typed value, an
// offset's number.
py::list ReadKeys(TDevice& D, const TRegisterMap& Map, py::handle Keys) {
    // List has one item for each key, while Commands may have several for a named register that
    // spans more than one offset. Each key is resolved before anything is sent, so one unknown
    // name stops the whole read.
    std::vector<TKey> List;
    std::vector<TQueueCommand> Commands;
    for (const py::handle Key : py::iter(Keys)) {
        List.push_back(KeyArg(Map, Key));
        const std::vector<TQueueCommand> Reads =
            List.back().Entry != nullptr
                ? ReadCommands(*List.back().Entry)
                : std::vector<TQueueCommand>{{false, List.back().RegOff, 0}};
        Commands.insert(Commands.end(), Reads.begin(), Reads.end());
    }
    std::vector<std::uint32_t> Values;
    {
        // The order of these two matters. The interrupt is made while the interpreter is held, and
        // since locals are destroyed in reverse, the interpreter is taken back before the
        // interrupt's destructor calls Python. This also holds when Send throws.
        const TPythonInterrupt Interrupt;
        const py::gil_scoped_release Free;
        Values = D.Send(Commands, Interrupt.Interrupt());
    }
    py::list Result;
    // Counts values, not keys. For an offset followed by a register of two words, the first key
    // takes Values[0] and the second Values[1] and Values[2]. This relies on ReadCommands giving
    // one read for each of the entry's Offsets(), in the same order.
    std::size_t i = 0;
    for (const TKey& K : List) {
        if (K.Entry == nullptr) {
            Result.append(py::int_(Values[i++]));
            continue;
        }
        std::vector<TRegValue> Items;
        for (const std::uint8_t Off : K.Entry->Offsets()) {
            Items.push_back(TRegValue{false, Off, RegWidth(Off), Values[i++]});
        }
        // Items holds the words of this one register, so the first reading is the one wanted. Its
        // raw number is then turned into the register's type and from that into a Python value.
        const TRegReading R = Map.Readings(Items).front();
        Result.append(PyOfTyped(DecodeValue(*K.Entry, R.Raw)));
    }
    return Result;
}

// Writes {offset or name: value} in one message: an offset's int as it stands, a named
// register's value in its type.
void WriteKeys(TDevice& D, const TRegisterMap& Map, const py::dict& Values) {
    // The list is complete before the send, so a bad value in the last item means that none is
    // written. The order is the dict's own insertion order. A register given both by offset and by
    // name is two keys to Python and is written twice, the later value last.
    std::vector<TQueueCommand> Writes;
    for (const auto& [Key, Value] : Values) {
        const TKey K = KeyArg(Map, Key);
        if (K.Entry == nullptr) {
            // IntArg lets the whole range through so that CheckValue can name the register's width
            // and limit. That check has to come before the cast to 32 bits, which would turn
            // 0x100000001 into 1.
            const long long N = IntArg(Value, "The value of register " + OffsetText(K.RegOff),
                                       LLONG_MIN, LLONG_MAX);
            CheckValue(K.RegOff, N);
            Writes.push_back(TQueueCommand{true, K.RegOff, static_cast<std::uint32_t>(N)});
            continue;
        }
        const std::vector<TQueueCommand> Commands =
            WriteCommands(*K.Entry, EncodeValue(*K.Entry, TypedOfPy(*K.Entry, Value)));
        Writes.insert(Writes.end(), Commands.begin(), Commands.end());
    }
    // Made before the interpreter is released and destroyed after it is taken back, as in
    // ReadKeys. An empty dict gets this far with no commands, and Exchange then throws the
    // ValueError.
    const TPythonInterrupt Interrupt;
    const py::gil_scoped_release Free;
    (void)D.Send(Writes, Interrupt.Interrupt());
}

// The binding layer calls this with the interpreter held and the C++ exception in hand; rethrowing
// it lets the catch clauses sort it by type. A type without a clause leaves the function, and the
// next translator gets it. That is how py::type_error becomes TypeError.
void TranslateErrors(std::exception_ptr Error) {
    try {
        if (Error) {
            std::rethrow_exception(Error);
        }
    } catch (const EInterrupted&) {
        // The signal handler's own error (KeyboardInterrupt) is already set.
        if (PyErr_Occurred() == nullptr) {
            // Some Python error has to be set here, since a call that fails without one ends in a
            // SystemError.
            PyErr_SetNone(PyExc_KeyboardInterrupt);
        }
    } catch (const EConnectionReset& E) {
        // Catch clauses are tried from the top, so a type derived from another one in this list
        // has to stand above it. Keep the reset ahead of the general connection error.
        PyErr_SetString(PyExc_ConnectionResetError, E.what());
    } catch (const EConnectionError& E) {
        PyErr_SetString(PyExc_ConnectionError, E.what());
    } catch (const ETimeoutError& E) {
        PyErr_SetString(PyExc_TimeoutError, E.what());
    } catch (const EValueError& E) {
        PyErr_SetString(PyExc_ValueError, E.what());
    } catch (const EFileError& E) {
        PyErr_SetString(PyExc_OSError, E.what());
    } catch (const EDeviceError& E) {
        PyErr_SetString(DeviceErrorType, E.what());
    } catch (const EProtocolError& E) {
        PyErr_SetString(ProtocolErrorType, E.what());
    } catch (const ERegisterValueError& E) {
        PyErr_SetString(PyExc_ValueError, E.what());
    } catch (const ERegisterMapError& E) {
        PyErr_SetString(PyExc_ValueError, E.what());
    }
}

// The stream object behind kolm.stream().
class TPyStream {
public:
    explicit TPyStream(const TAcquireArgs& Args) : fStream(Args) {}
    py::object NextBlock() {
        // Declared outside the inner scope so that the block survives it. The wait runs with the
        // interpreter released, and the array is made only after it has been taken back, because
        // creating Python objects needs it.
        void* Block = nullptr;
        {
            const py::gil_scoped_release Free;
            Block = fStream.Next(PythonInterrupted);
        }
        // A null block is handed to Python as None, which a caller has to tell apart from an
        // array. In the other case BlockArray takes over the block and its release.
        if (Block == nullptr) {
            return py::none();
        }
        return BlockArray(Block, fStream.Channels());
    }
    void Close() {
        const py::gil_scoped_release Free;
        fStream.Close();
    }
    std::size_t Channels() const { return fStream.Channels(); }
    double RateHz() const { return fStream.RateHz(); }

private:
    TSampleStream fStream;
};

} // namespace

} // namespace kolmpkg

// The name has to agree with the file name of the built module, because Python looks for an init
// function called PyInit__kolm. Functions with a leading underscore return plain tuples or take
// positional parts that the Python package puts into shape.
PYBIND11_MODULE(_kolm, m) {
    using namespace kolmpkg;
    m.doc() = "The Kolm device and its captures, on the bench tools' own C++ code.";
    DeviceErrorType = PyErr_NewExceptionWithDoc(
        "kolm.DeviceError", "The device answered with an error message; the text is its lines.",
        PyExc_Exception, nullptr);
    ProtocolErrorType = PyErr_NewExceptionWithDoc(
        "kolm.ProtocolError",
        "A frame that cannot be decoded, or a reply that does not answer what was asked.",
        PyExc_Exception, nullptr);
    // The module takes a reference of its own, and the globals keep the one they were created
    // with. The types therefore stay valid for TranslateErrors even if the attributes are deleted
    // from the module.
    m.add_object("DeviceError", py::handle(DeviceErrorType));
    m.add_object("ProtocolError", py::handle(ProtocolErrorType));
    // Translators registered later are asked first, so this one sees an exception before the
    // library's own, which would report an unknown std::exception as RuntimeError.
    py::register_exception_translator(TranslateErrors);
    m.attr("DEFAULT_PORT") = KDevicePort;

    py::class_<TDevice>(m, "_Device")
        .def(py::init([](const std::string& Host, py::handle Port, py::handle Timeout) {
                 // Both arguments become C++ values before the interpreter is released, since
                 // reading a Python object needs it. A bad port or a timeout of the wrong type is
                 // thus reported without an attempt to connect.
                 const std::uint16_t P = PortArg(Port);
                 const double T = SecondsArg(Timeout, "The timeout");
                 const TPythonInterrupt Interrupt;
                 const py::gil_scoped_release Free;
                 return std::make_unique<TDevice>(Host, P, T, Interrupt.Interrupt());
             }),
             py::arg("host"), py::arg("port"), py::arg("timeout"))
        .def(
            "read",
            [](TDevice& D, py::handle Offsets) -> py::object {
                // A single int gives a bare number, and anything else is treated as an iterable. A
                // bool takes this branch too and is refused by OffsetArg with a TypeError that
                // names its type.
                if (PyLong_Check(Offsets.ptr()) || PyBool_Check(Offsets.ptr())) {
                    const std::uint8_t RegOff = OffsetArg(Offsets);
                    std::vector<std::uint32_t> Values;
                    {
                        const TPythonInterrupt Interrupt;
                        const py::gil_scoped_release Free;
                        Values = D.Read({RegOff}, Interrupt.Interrupt());
                    }
                    return py::int_(Values.front());
                }
                std::vector<std::uint8_t> List;
                // Goes through the iterable once, so a generator works as well as a list. Each
                // offset is checked here, and a bad one ends the call before the device is asked.
                // An empty iterable is refused later, by Exchange.
                for (const py::handle Item : py::iter(Offsets)) {
                    List.push_back(OffsetArg(Item));
                }
                std::vector<std::uint32_t> Values;
                {
                    const TPythonInterrupt Interrupt;
                    const py::gil_scoped_release Free;
                    Values = D.Read(List, Interrupt.Interrupt());
                }
                py::dict Result;
                // Offsets and values are paired by position. An offset given twice is read twice
                // but leaves one key in the dict, with the later value.
                for (std::size_t i = 0; i < List.size(); ++i) {
                    Result[py::int_(List[i])] = py::int_(Values[i]);
                }
                return Result;
            },
            py::arg("offsets"),
            "read(offset) -> int, or read(offsets) -> {offset: value}.\n\n"
            "Reads one register, or several in one message answered by one reply. Offsets are\n"
            "0x00-0x17 (8-bit registers) and 0x18-0xDC in steps of 4 (32-bit). ValueError for an\n"
            "offset without a register (nothing is sent); DeviceError when the device refuses the\n"
            "message; ProtocolError for a reply that does not answer it; TimeoutError,\n"
            "ConnectionError.")
        .def(
            "write",
            [](TDevice& D, const py::dict& Values) {
                std::vector<TQueueCommand> Writes;
                for (const auto& [Key, Value] : Values) {
                    // Keys and values are all checked in this loop, before the message is built.
                    // As the dict's keys are unique, no offset can come twice.
                    const std::uint8_t RegOff = OffsetArg(Key);
                    const long long N = IntArg(Value, "The value of register " + OffsetText(RegOff),
                                               LLONG_MIN, LLONG_MAX);
                    CheckValue(RegOff, N);
                    Writes.push_back(TQueueCommand{true, RegOff, static_cast<std::uint32_t>(N)});
                }
                const TPythonInterrupt Interrupt;
                const py::gil_scoped_release Free;
                D.Write(Writes, Interrupt.Interrupt());
            },
            py::arg("values"),
            "write({offset: value, ...}) -> None.\n\n"
            "Writes the registers in one message, each at its width (8 bits for 0x00-0x17, 32 for\n"
            "the others), in the order given; the device's reply must echo every value. "
            "ValueError\n"
            "for an offset without a register or a value that does not fit it (nothing is sent).")
        .def(
            "port",
            [](TDevice& D) {
                std::vector<std::uint32_t> Values;
                {
                    const TPythonInterrupt Interrupt;
                    const py::gil_scoped_release Free;
                    Values = D.Read({RegOffPortADir, RegOffPortALevel}, Interrupt.Interrupt());
                }
                // The values come in the order of the offsets asked for, so index 0 holds the
                // directions and index 1 the levels.
                return MakePort(Values[0], Values[1]);
            },
            "port() -> Port(directions, levels): digital port A in one message.\n\n"
            "Bit k of directions set: port bit k is an input. levels: the bits' levels.")
        .def(
            "set_port",
            [](TDevice& D, py::handle Directions, py::handle Levels) {
                std::vector<TQueueCommand> Writes;
                // Compared with None and not tested for truth, because 0 is a real setting: all
                // bits clear. An argument left at None adds no command, so that register is not
                // written.
                if (!Directions.is_none()) {
                    Writes.push_back(TQueueCommand{
                        true, RegOffPortADir,
                        static_cast<std::uint32_t>(IntArg(Directions, "directions", 0, 0xFF))});
                }
                if (!Levels.is_none()) {
                    Writes.push_back(TQueueCommand{
                        true, RegOffPortALevel,
                        static_cast<std::uint32_t>(IntArg(Levels, "levels", 0, 0xFF))});
                }
                // Exchange would refuse the empty list as well, but its sentence does not tell the
                // caller which arguments are wanted.
                if (Writes.empty()) {
                    throw EValueError("set_port needs directions, levels or both.");
                }
                const TPythonInterrupt Interrupt;
                const py::gil_scoped_release Free;
                D.Write(Writes, Interrupt.Interrupt());
            },
            py::kw_only(), py::arg("directions") = py::none(), py::arg("levels") = py::none(),
            "set_port(*, directions=None, levels=None) -> None.\n\n"
            "Sets port A's directions (bit set: input) and/or output levels, 0-0xFF each, in one\n"
            "message; directions first.")
        .def(
            "close",
            [](TDevice& D) {
                // Close waits for the mutex of a running exchange, and that exchange may need the
                // interpreter to run signal handlers. Holding the interpreter here could leave
                // both threads waiting for each other.
                const py::gil_scoped_release Free;
                D.Close();
            },
            "Ends the connection; later calls raise ConnectionError.")
        .def("_read_map", [](TDevice& D, const TMapRef& Map,
                             py::handle Keys) { return ReadKeys(D, *Map, Keys); })
        .def("_write_map", [](TDevice& D, const TMapRef& Map,
                              const py::dict& Values) { WriteKeys(D, *Map, Values); })
        .def_property_readonly("closed", &TDevice::Closed)
        .def_property_readonly(
            "address", [](const TDevice& D) { return py::make_tuple(D.Host(), D.Port()); },
            "(host, port) of the device.")
        .def_property_readonly("timeout", &TDevice::TimeoutS,
                               "Seconds a connect or an answer may take.");

    // Held by shared_ptr, the same type as TMapRef, so that the Python object and a C++ holder
    // share one map and one count. With the default unique holder the TMapRef arguments of
    // _read_map and _write_map would not work.
    py::class_<TRegisterMap, std::shared_ptr<TRegisterMap>>(m, "_RegisterMap")
        .def(py::init([](py::handle Path) {
                 if (Path.is_none()) {
                     return std::make_shared<TRegisterMap>(TRegisterMap::Device());
                 }
                 // os.fspath takes text and path objects and raises TypeError for others. py::str
                 // alone would turn the number 5 into the file name "5".
                 const std::string File =
                     py::str(py::module_::import("os").attr("fspath")(Path)).cast<std::string>();
                 const py::gil_scoped_release Free;
                 return std::make_shared<TRegisterMap>(TRegisterMap::Load(File));
             }),
             py::arg("path"))
        .def("_entries",
             [](const TRegisterMap& Map) {
                 py::list Entries;
                 for (const TRegEntry& E : Map.Entries()) {
                     Entries.append(RegisterOf(E));
                 }
                 return Entries;
             })
        .def("_by_name",
             [](const TRegisterMap& Map, const std::string& Name) -> py::object {
                 // An unknown name gives None here, whereas KeyArg throws for it: this is a
                 // lookup, not a request to the device.
                 const TRegEntry* E = Map.ByName(Name);
                 return E == nullptr ? py::object(py::none()) : RegisterOf(*E);
             })
        .def("_by_offset", [](const TRegisterMap& Map, py::handle Offset) -> py::object {
            if (!PyLong_Check(Offset.ptr()) || PyBool_Check(Offset.ptr())) {
                return py::none();
            }
            const long long N = IntArg(Offset, "An offset", LLONG_MIN, LLONG_MAX);
            // The range is tested before the cast, because 0x118 narrowed to a byte would find the
            // register at 0x18. A number outside 0 to 0xFF gives None, like an offset without an
            // entry.
            const TRegEntry* E =
                N < 0 || N > 0xFF ? nullptr : Map.ByOffset(static_cast<std::uint8_t>(N));
            return E == nullptr ? py::object(py::none()) : RegisterOf(*E);
        });

    m.def(
        "_capture",
        [](const std::string& Host, py::handle Port, py::handle Rate, bool bScan,
           const std::string& Range, py::handle Seconds, const std::string& Out,
           py::handle Timeout) {
            // Has to come before AcquireArgs, which would turn None into an infinite time.
            if (Seconds.is_none()) {
                throw EValueError("A capture needs its time in seconds.");
            }
            const TAcquireArgs Args = AcquireArgs(Host, Port, Rate, bScan, Range, Seconds, Timeout);
            // Filled while the interpreter is released and turned into a tuple afterwards. The
            // tuple has no names, so its order is part of the agreement with the Python side that
            // unpacks it.
            TCaptureOutcome O;
            {
                const py::gil_scoped_release Free;
                O = RunCapture(Args, Out, PythonInterrupted);
            }
            return py::make_tuple(O.Path, O.DescriptionPath, O.Bytes, O.Scans, O.bComplete, O.Log);
        },
        py::arg("host"), py::arg("port"), py::arg("rate"), py::arg("scan"), py::arg("range"),
        py::arg("seconds"), py::arg("out"), py::arg("timeout"));

    m.def(
        "_open_capture",
        [](const std::string& Path, bool bVerify) {
            TOpenedCapture C;
            {
                const py::gil_scoped_release Free;
                // PythonInterrupted is passed along so that Ctrl+C can end the work on a large
                // file; it takes the interpreter back by itself for each check.
                C = OpenCapture(Path, bVerify, PythonInterrupted);
            }
            return py::make_tuple(C.DescriptionJson, C.Scans, C.Channels, C.RateHz, C.VoltsPerCount,
                                  C.VoltsOffset);
        },
        py::arg("path"), py::arg("verify"));

    // The c_style flag guarantees samples without gaps, so one pointer and a count reach them all;
    // an array with other strides is copied into that form first. As forcecast is not among the
    // flags, an array of floats is refused and not cut down to 16 bits.
    m.def(
        "_volts",
        [](const py::array_t<std::int16_t, py::array::c_style>& Raw, double VoltsPerCount,
           double VoltsOffset) {
            // Takes over the shape of Raw with any number of dimensions, so element k in memory
            // order of the result belongs to element k of the input.
            py::array_t<double> Out(
                std::vector<py::ssize_t>(Raw.shape(), Raw.shape() + Raw.ndim()));
            // The pointers and the count are fetched while the interpreter is held, and the
            // conversion then uses nothing else. Raw and Out stay in scope and keep both buffers
            // alive.
            const std::int16_t* In = Raw.data();
            double* To = Out.mutable_data();
            const auto Count = static_cast<std::size_t>(Raw.size());
            {
                const py::gil_scoped_release Free;
                ToVolts(In, Count, VoltsPerCount, VoltsOffset, To);
            }
            return Out;
        },
        py::arg("raw"), py::arg("volts_per_count"), py::arg("volts_offset"));

    py::class_<TPyStream>(m, "_Stream")
        .def(py::init([](const std::string& Host, py::handle Port, py::handle Rate, bool bScan,
                         const std::string& Range, py::handle Seconds, py::handle Timeout) {
                 // Seconds may be None here, which AcquireArgs turns into an infinite time. The
                 // arguments are converted first, so a wrong one is reported before the stream
                 // object is built with the interpreter released.
                 const TAcquireArgs Args =
                     AcquireArgs(Host, Port, Rate, bScan, Range, Seconds, Timeout);
                 const py::gil_scoped_release Free;
                 return std::make_unique<TPyStream>(Args);
             }),
             py::arg("host"), py::arg("port"), py::arg("rate"), py::arg("scan"), py::arg("range"),
             py::arg("seconds"), py::arg("timeout"))
        .def("next_block", &TPyStream::NextBlock)
        .def("close", &TPyStream::Close)
        .def_property_readonly("channels", &TPyStream::Channels)
        .def_property_readonly("rate", &TPyStream::RateHz);
}
