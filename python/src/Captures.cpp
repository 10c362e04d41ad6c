#include <python/Captures.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sys/stat.h>

#include <capture/CaptureDescription.h>
#include <capture/CaptureFile.h>
#include <capture/CaptureRun.h>
#include <capture/DUtils.h>
#include <capture/OsApi.h>
#include <convert/KolmConvert.h>

namespace python {

namespace {

using TSteady = std::chrono::steady_clock;

double SecondsSince(TSteady::time_point Then) {
    return std::chrono::duration<double>(TSteady::now() - Then).count();
}

std::string Joined(const std::vector<std::string>& Lines) {
    std::string Text;
    for (const std::string& Line : Lines) {
        Text += (Text.empty() ? "" : "\n") + Line;
    }
    return Text;
}

// The run's window: its lines are kept, Ctrl+C or a stream that stops coming ends the
// acquisition through the run's end steps, and the values are read by the tools' conversions.
class TPyRunView : public TRunView {
public:
    TPyRunView(const TInterruptCheck& Interrupted, double TimeoutS)
        : fInterrupted(Interrupted), fTimeoutS(TimeoutS), fLastBlock(TSteady::now()) {}
    void SetRun(TCaptureRun& Run) { fRun = &Run; }
    void ClearLog() override { fLog.clear(); }
    void AppendLog(const std::string& Line) override { fLog.push_back(Line); }
    void ShowProgress(const std::string& Text) override {
        if (!Text.empty()) {
            fLastBlock = TSteady::now();
        }
    }
    void ProcessMessages() override {
        if (fRun == nullptr || bInterrupted || bTimedOut) {
            return;
        }
        if (fInterrupted && fInterrupted()) {
            bInterrupted = true;
            fRun->RequestStop();
        } else if (SecondsSince(fLastBlock) > fTimeoutS) {
            bTimedOut = true;
            fRun->RequestStop();
        }
    }
    std::int32_t StrToInt(const std::string& Text) override { return ::StrToInt(Text); }
    double StrToFloat(const std::string& Text) override { return ::StrToFloat(Text); }
    std::string FloatToStr(double Value) override { return ::FloatToStr(Value); }

    const std::vector<std::string>& Log() const { return fLog; }
    bool bInterrupted = false;
    bool bTimedOut = false;

private:
    TInterruptCheck fInterrupted;
    double fTimeoutS;
    TSteady::time_point fLastBlock;
    TCaptureRun* fRun = nullptr;
    std::vector<std::string> fLog;
};

bool IsFolder(const std::string& Path) {
    struct stat S {};
    return stat(Path.c_str(), &S) == 0 && S_ISDIR(S.st_mode);
}

} // namespace

void TAcquireArgs::Check(bool bOpenEnded) const {
    if (Port == 0) {
        throw EValueError("The port must be 1 to 65535, not 0.");
    }
    if (RateHz < 1 || RateHz > KADCMaxRate) {
        throw EValueError("The rate must be 1 to " + std::to_string(KADCMaxRate) +
                          " scans per second, not " + std::to_string(RateHz) + ".");
    }
    if (RangeIndex < 0 || RangeIndex >= static_cast<int>(RangeTable().size())) {
        throw EValueError("Invalid range index " + std::to_string(RangeIndex) + ".");
    }
    const bool bForever = bOpenEnded && std::isinf(Seconds) && Seconds > 0;
    if (!bForever && (!std::isfinite(Seconds) || Seconds <= 0 || Seconds > 1e7)) {
        throw EValueError(
            "The time must be a number of seconds above 0 and at most 10000000, not " +
            ::FloatToStr(Seconds) + ".");
    }
    if (!std::isfinite(TimeoutS) || TimeoutS <= 0 || TimeoutS > 86400) {
        throw EValueError(
            "The timeout must be a number of seconds above 0 and at most 86400, not " +
            ::FloatToStr(TimeoutS) + ".");
    }
}

int RangeIndexOf(const std::string& Text) {
    std::string Choices;
    for (std::size_t i = 0; i < RangeTable().size(); ++i) {
        const std::string Item(RangeTable()[i].Item);
        // "+-" stands for "±", which few keyboards have.
        const std::string Typed = Item.rfind("±", 0) == 0 ? "+-" + Item.substr(2) : Item;
        if (Text == Item || Text == Typed) {
            return static_cast<int>(i);
        }
        Choices += (Choices.empty() ? "" : ", ") + Typed;
    }
    throw EValueError("Unknown range '" + Text + "': one of " + Choices + ".");
}

TCaptureOutcome RunCapture(const TAcquireArgs& Args, const std::string& Out,
                           const TInterruptCheck& Interrupted) {
    Args.Check(false);
    if (!IsFolder(Out)) {
        throw EValueError("The folder " + Out + " does not exist.");
    }
    TFolderOsApi Os(Out);
    TPyRunView View(Interrupted, Args.TimeoutS);
    TCaptureRun Run(LinkedVarnKolmApi(), Os, View);
    View.SetRun(Run);

    TRunInput Input;
    Input.HostText = Args.Host;
    Input.Port = Args.Port;
    Input.RateText = std::to_string(Args.RateHz);
    Input.bScan = Args.bScan;
    Input.RangeIndex = Args.RangeIndex;
    Input.TimeText = ::FloatToStr(Args.Seconds);
    std::string Escaped;
    try {
        Run.Execute(Input);
    } catch (const std::exception& E) {
        Escaped = ErrorBoxText(E.what());
    }

    TCaptureOutcome O;
    bool bNoConnection = false;
    for (const std::string& Line : View.Log()) {
        O.Log.push_back(Line);
        if (Line.rfind("Error ", 0) == 0) {
            O.Errors.push_back(Line);
            bNoConnection = bNoConnection || Line.find(" from ConnectPortA.") != std::string::npos;
        }
    }
    if (!Escaped.empty()) {
        O.Errors.push_back(Escaped);
    }
    const TCaptureDescription& D = Run.Description();
    if (!Run.FileName().empty()) {
        O.Path = Os.PathOf(Run.FileName());
        O.DescriptionPath = Os.PathOf(DescriptionPathFor(Run.FileName()));
        O.Bytes = D.Bytes;
        O.Scans = D.Scans;
        O.bComplete = D.bComplete;
    }
    const std::string Kept = O.Path.empty() ? "" : " What came is in " + O.Path + ".";
    if (View.bInterrupted) {
        throw EInterrupted();
    }
    if (bNoConnection) {
        throw EConnectionError("No connection to " + Args.Host + ":" + std::to_string(Args.Port) +
                               ": " + Joined(O.Errors));
    }
    if (View.bTimedOut) {
        throw ETimeoutError("No sample block within " + ::FloatToStr(Args.TimeoutS) +
                            " s: the capture stopped." + Kept);
    }
    if (!O.Errors.empty()) {
        throw EDeviceError(Joined(O.Errors) + Kept);
    }
    return O;
}

TOpenedCapture OpenCapture(const std::string& Path, bool bVerify,
                           const TInterruptCheck& Interrupted) {
    struct stat S {};
    if (stat(Path.c_str(), &S) != 0) {
        throw EFileError("Cannot open the capture " + Path + ": " + std::strerror(errno) + ".");
    }
    if (!S_ISREG(S.st_mode)) {
        throw EValueError("The capture " + Path + " is not a regular file.");
    }
    std::optional<TCaptureDescription> Description;
    try {
        Description = ReadDescriptionBeside(Path);
    } catch (const EDescriptionFileError& E) {
        if (E.Unreadable()) {
            throw EFileError(E.what());
        }
        throw EValueError(E.what());
    }
    if (!Description) {
        throw EFileError("Cannot read the description " + DescriptionPathFor(Path) + ": " +
                         std::strerror(ENOENT) + ".");
    }
    const TCaptureDescription& D = *Description;
    TCaptureLayout Layout;
    try {
        Layout = LayoutOf(D);
    } catch (const ECaptureError& E) {
        throw EValueError(E.what());
    }
    const auto Bytes = static_cast<std::uint64_t>(S.st_size);
    if (Bytes != D.Bytes) {
        throw EValueError("The capture has " + std::to_string(Bytes) +
                          " bytes, its description says " + std::to_string(D.Bytes) + ".");
    }
    if (Bytes % Layout.ScanBytes() != 0 || Bytes / Layout.ScanBytes() != D.Scans) {
        throw EValueError("The capture's " + std::to_string(Bytes) + " bytes are not the " +
                          std::to_string(D.Scans) + " whole scans of " +
                          std::to_string(D.Channels.size()) + " channels its description says.");
    }
    if (bVerify) {
        std::ifstream In(Path, std::ios::binary);
        if (!In) {
            throw EFileError("Cannot read the capture " + Path + ": " + std::strerror(errno) + ".");
        }
        TSha256 Hash;
        std::vector<char> Buffer(std::size_t{1} << 20);
        while (In.read(Buffer.data(), static_cast<std::streamsize>(Buffer.size())) ||
               In.gcount() > 0) {
            Hash.Add(Buffer.data(), static_cast<std::size_t>(In.gcount()));
            if (Interrupted && Interrupted()) {
                throw EInterrupted();
            }
        }
        if (Hash.HexDigest() != D.Sha256) {
            throw EValueError("The capture's SHA-256 is " + Hash.HexDigest() +
                              ", its description says " + D.Sha256 + ".");
        }
    }
    return TOpenedCapture{DescriptionToJson(D), D.Scans,           D.Channels.size(), Layout.RateHz,
                          Layout.VoltsPerCount, Layout.VoltsOffset};
}

void ToVolts(const std::int16_t* Raw, std::size_t Count, double VoltsPerCount, double VoltsOffset,
             double* Out) {
    // Whole groups of eight first: the compiler makes vector instructions of a loop of a fixed
    // count at the build's usual optimisation, where it leaves an open count one sample a step.
    constexpr std::size_t KGroup = 8;
    std::size_t i = 0;
    for (; i + KGroup <= Count; i += KGroup) {
        for (std::size_t j = 0; j < KGroup; ++j) {
            Out[i + j] = Raw[i + j] * VoltsPerCount + VoltsOffset;
        }
    }
    for (; i < Count; ++i) {
        Out[i] = Raw[i] * VoltsPerCount + VoltsOffset;
    }
}

TSampleStream::TSampleStream(const TAcquireArgs& Args)
    : fLib(LinkedVarnKolmApi()), fArgs(Args), fChannels(Args.bScan ? KADCChannelCount : 1) {
    Args.Check(true);
    errno = 0;
    hDevice = fLib.ConnectPortA(Args.Host.c_str(), Args.Port);
    if (hDevice == 0) {
        throw EConnectionError("No connection to " + Args.Host + ":" + std::to_string(Args.Port) +
                               ": Error " + std::to_string(BoolToError(false)) +
                               " from ConnectPortA.");
    }
    // The steps of the capture run, so that a stream and a capture see the same device state.
    const std::uint32_t RangeCode = KADCRangeCodes[static_cast<std::size_t>(Args.RangeIndex)];
    const auto Flags =
        static_cast<std::uint8_t>(ADCStartStream | ADCStart16Bit | (Args.bScan ? ADCStartScan : 0));
    fRateHz = static_cast<double>(Args.RateHz);
    const auto Step = [this](const char* Name, std::uint32_t Code) {
        if (Code != 0) {
            fLib.Disconnect(hDevice);
            hDevice = 0;
            throw EDeviceError("Error " + std::to_string(Code) + " from " + Name + ".");
        }
    };
    Step("ADC_Reset", fLib.ADC_Reset(hDevice));
    Step("ADC_SetRange", fLib.ADC_SetRange(hDevice, -1, RangeCode, 0));
    Step("ADC_SetChScan", fLib.ADC_SetChScan(hDevice, 0, 15));
    Step("ADC_SetRate", fLib.ADC_SetRate(hDevice, fRateHz));
    Step("ADC_GetRate", fLib.ADC_GetRate(hDevice, &fRateHz));
    Step("ADC_AcquireBegin", fLib.ADC_AcquireBegin(hDevice, Flags));
    bAcquiring = true;
    fStarted = TSteady::now();
    fLastBlock = fStarted;
}

TSampleStream::~TSampleStream() {
    try {
        Close();
    } catch (const EDeviceError&) {
        // Nobody is left to tell; the connection is gone either way.
    }
}

void* TSampleStream::Next(const TInterruptCheck& Interrupted) {
    if (hDevice == 0) {
        return nullptr;
    }
    for (;;) {
        if (SecondsSince(fStarted) >= fArgs.Seconds) {
            return nullptr;
        }
        // NULL alone means no block within the library's short wait; NULL with errno set means
        // the device is gone or its stream broke.
        errno = 0;
        void* Data = fLib.ADC_AcquireGetDataPtr(hDevice);
        const int PollError = errno;
        if (Data != nullptr) {
            fLastBlock = TSteady::now();
            return Data;
        }
        if (PollError != 0) {
            throw EDeviceError("Error " + std::to_string(PollError) +
                               " from ADC_AcquireGetDataPtr.");
        }
        if (SecondsSince(fLastBlock) > fArgs.TimeoutS) {
            throw ETimeoutError("No sample block within " + ::FloatToStr(fArgs.TimeoutS) + " s.");
        }
        if (Interrupted && Interrupted()) {
            throw EInterrupted();
        }
    }
}

void TSampleStream::Close() {
    if (hDevice == 0) {
        return;
    }
    std::vector<std::string> Errors;
    const auto Step = [&Errors](const char* Name, std::uint32_t Code) {
        if (Code != 0) {
            Errors.push_back("Error " + std::to_string(Code) + " from " + Name + ".");
        }
    };
    if (bAcquiring) {
        bAcquiring = false;
        Step("ADC_AcquireEnd", fLib.ADC_AcquireEnd(hDevice));
    }
    Step("Disconnect", fLib.Disconnect(hDevice));
    hDevice = 0;
    if (!Errors.empty()) {
        throw EDeviceError(Joined(Errors));
    }
}

} // namespace python
