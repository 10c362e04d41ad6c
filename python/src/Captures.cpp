/*
 * Runs captures, checks finished capture files and hands out the live sample stream, turning the
 * failures it meets into the package's exceptions. Both device paths pass TAcquireArgs::Check
 * before they connect. RunCapture leaves the work to TCaptureRun and watches it through the view's
 * callbacks, then translates the outcome; TSampleStream drives the library itself, from a
 * constructor that connects and starts, through Next, to Close, with hDevice at 0 once it is
 * closed. OpenCapture needs no device: it returns the scale factors that ToVolts applies.
 */
#include <python/Captures.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sys/stat.h>

#include <capture/CaptureDescription.h>
#include <capture/CaptureFile.h>
#include <capture/CaptureRun.h>
#include <capture/DUtils.h>
#include <capture/KeptRunView.h>
#include <capture/OsApi.h>
#include <convert/KolmConvert.h>

namespace kolmpkg {

namespace {

using TSteady = std::chrono::steady_clock;

// Uses the steady clock because a change of the system time must not shorten or stretch a timeout.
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

} // namespace

void TAcquireArgs::Check(bool bOpenEnded) const {
    if (Port == 0) {
        throw EValueError("The port must be 1 to 65535, not 0.");
    }
    // The rate is compared in 64 bits, before RunCapture narrows it to 32, so a huge value is
    // refused here and not cut to a plausible one.
    if (RateHz < 1 || RateHz > KADCMaxRate) {
        throw EValueError("The rate must be 1 to " + std::to_string(KADCMaxRate) +
                          " scans per second, not " + std::to_string(RateHz) + ".");
    }
    if (RangeIndex < 0 || RangeIndex >= static_cast<int>(RangeTable().size())) {
        throw EValueError("Invalid range index " + std::to_string(RangeIndex) + ".");
    }
    // Positive infinity passes only for an open-ended stream. NaN is not infinite, so it falls
    // through to the isfinite test and is refused.
    const bool bForever = bOpenEnded && std::isinf(Seconds) && Seconds > 0;
    if (!bForever && (!std::isfinite(Seconds) || Seconds <= 0 || Seconds > 1e7)) {
        throw EValueError(
            "The time must be a number of seconds above 0 and at most 10000000, not " +
            ::FloatToStr(Seconds) + ".");
    }
    // The isfinite test is needed beside the bounds, because NaN compares false with both of them
    // and would slip through.
    if (!std::isfinite(TimeoutS) || TimeoutS <= 0 || TimeoutS > 86400) {
        throw EValueError(
            "The timeout must be a number of seconds above 0 and at most 86400, not " +
            ::FloatToStr(TimeoutS) + ".");
    }
}

int RangeIndexOf(const std::string& Text) {
    // The leading :: reaches the range table's function; without it the name would find this one,
    // which hides it.
    if (const std::optional<int> Index = ::RangeIndexOf(Text, TLetterCase::Exact)) {
        return *Index;
    }
    std::string Choices;
    for (const TRangeInfo& Range : RangeTable()) {
        // In UTF-8 the sign takes two bytes, hence substr(2): "±10V" is offered as "+-10V".
        const std::string Item(Range.Item);
        // "+-" stands for "±", which few keyboards have.
        Choices += (Choices.empty() ? "" : ", ") +
                   (Item.rfind("\u00B1", 0) == 0 ? "+-" + Item.substr(2) : Item);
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
    // Ctrl+C, or a stream that stops coming for the timeout, ends the acquisition through the
    // run's end steps.
    bool bInterrupted = false;
    bool bTimedOut = false;
    // The clock starts before the run does, so the wait for the first block is limited as well.
    TSteady::time_point LastBlock = TSteady::now();
    TKeptRunView View(
        [&] {
            // An empty std::function throws when called, so it is tested first. An interrupt rules
            // out a timeout in the same answer, which leaves one reason for the stop.
            bInterrupted = Interrupted && Interrupted();
            bTimedOut = !bInterrupted && SecondsSince(LastBlock) > Args.TimeoutS;
            return bInterrupted || bTimedOut;
        },
        [&LastBlock](std::optional<std::uint64_t> Bytes) {
            // Only a call that brings a byte count is taken as progress; one without it leaves the
            // timeout running.
            if (Bytes) {
                LastBlock = TSteady::now();
            }
        });
    TCaptureRun Run(LinkedVarnKolmApi(), Os, View);
    // Run takes View in its constructor, so View can be given Run only afterwards, and gets it
    // before Execute begins.
    View.SetRun(Run);

    TCaptureRequest Request;
    Request.HostText = Args.Host;
    Request.Port = Args.Port;
    Request.RateHz = static_cast<std::int32_t>(Args.RateHz);
    Request.bScan = Args.bScan;
    Request.RangeIndex = Args.RangeIndex;
    Request.Seconds = Args.Seconds;
    std::string Escaped;
    try {
        Run.Execute(Request);
    } catch (const std::exception& E) {
        // Kept as text instead of being passed on, so that the outcome is still read and the error
        // can name the file that was written.
        Escaped = ErrorBoxText(E.what());
    }

    const ::TCaptureOutcome& R = Run.Outcome();
    TCaptureOutcome O;
    O.Log = View.Texts();
    O.Errors = R.Errors;
    if (!Escaped.empty()) {
        O.Errors.push_back(Escaped);
    }
    // Without a file the counts and paths keep their defaults, and the empty Path also drops the
    // closing sentence built below.
    if (!R.FileName.empty()) {
        O.Path = Os.PathOf(R.FileName);
        O.DescriptionPath = Os.PathOf(DescriptionPathFor(R.FileName));
        O.Bytes = R.Bytes;
        O.Scans = R.Scans;
        O.bComplete = R.bComplete;
    }
    const std::string Kept = O.Path.empty() ? "" : " What came is in " + O.Path + ".";
    // Several of these conditions can hold at once, so their order decides what the caller sees. A
    // timeout whose end steps also left error lines is reported as a timeout, for example, and an
    // interrupt goes before everything.
    if (bInterrupted) {
        throw EInterrupted();
    }
    if (R.NoConnection()) {
        throw EConnectionError("No connection to " + Args.Host + ":" + std::to_string(Args.Port) +
                               ": " + Joined(O.Errors));
    }
    if (bTimedOut) {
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
    // stat follows symbolic links, so a link to a regular file passes, while a folder, pipe or
    // device is refused before its size is used.
    if (!S_ISREG(S.st_mode)) {
        throw EValueError("The capture " + Path + " is not a regular file.");
    }
    std::optional<TCaptureDescription> Description;
    try {
        Description = ReadDescriptionBeside(Path);
    } catch (const EDescriptionFileError& E) {
        // Separates a description that could not be read, a file error, from one whose content is
        // wrong, a value error.
        if (E.Unreadable()) {
            throw EFileError(E.what());
        }
        throw EValueError(E.what());
    }
    // A missing description comes back as an empty optional and not as an exception, so the
    // system's sentence for ENOENT is put in by hand.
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
    // Without a digest this compares sizes only, which costs no reading and spares hashing a file
    // that has the wrong length anyway.
    if (const TCaptureCheck Check = CheckCaptureAgainst(D, Bytes, std::nullopt); !Check.Agrees()) {
        throw EValueError(Check.Sentences.front());
    }
    if (bVerify) {
        TCaptureDigest Digest;
        try {
            Digest = DigestOfCapture(Path, [&Interrupted] {
                if (Interrupted && Interrupted()) {
                    // Throwing is the way out of a long read; the catch below turns only
                    // ECaptureError into a file error.
                    throw EInterrupted();
                }
            });
        } catch (const ECaptureError& E) {
            throw EFileError(E.what());
        }
        // Uses the byte count found while hashing, not the one from stat, so a file that changed
        // its length in between is noticed.
        if (const TCaptureCheck Check = CheckCaptureAgainst(D, Digest.Bytes, Digest.Sha256);
            !Check.Agrees()) {
            throw EValueError(Check.Sentences.front());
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
    // Written as i + KGroup <= Count because Count - KGroup would wrap around for fewer than 8
    // samples. With 19 samples the groups start at 0 and 8, i ends at 16, and the loop below does
    // the last 3.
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
    // Must come before the range index is used to index KADCRangeCodes further down.
    Args.Check(true);
    errno = 0;
    hDevice = fLib.ConnectPortA(Args.Host.c_str(), Args.Port);
    if (hDevice == 0) {
        throw EConnectionError("No connection to " + Args.Host + ":" + std::to_string(Args.Port) +
                               ": Error " + std::to_string(BoolToError(false)) +
                               " from ConnectPortA.");
    }
    // The capture run's own steps, so that a stream and a capture see the same device state.
    const std::uint32_t RangeCode = KADCRangeCodes[static_cast<std::size_t>(Args.RangeIndex)];
    fRateHz = static_cast<double>(Args.RateHz);
    const auto Step = [this](TCaptureStep Failed, std::uint32_t Code) {
        if (Code != 0) {
            // No destructor runs for an object whose constructor throws, so the connection has to
            // be ended here.
            fLib.Disconnect(hDevice);
            hDevice = 0;
            throw EDeviceError("Error " + std::to_string(Code) + " from " + StepName(Failed) + ".");
        }
    };
    const TStepFailure Configured = ConfigureAdc(fLib, hDevice, RangeCode, fRateHz);
    Step(Configured.Step, Configured.Code);
    Step(TCaptureStep::AcquireBegin, fLib.ADC_AcquireBegin(hDevice, AcquireFlags(Args.bScan)));
    // Set only once the start has succeeded, so that Close ends an acquisition only where there is
    // one.
    bAcquiring = true;
    // Both clocks start after the configuration, so the time spent connecting counts neither
    // against Seconds nor against the timeout.
    fStarted = TSteady::now();
    fLastBlock = fStarted;
}

TSampleStream::~TSampleStream() {
    // Destructors are noexcept by default, so an exception leaving this one would end the process.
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
        // Tested before each poll, so no block is fetched once the time is up. Infinite seconds
        // never satisfy it, and the stream then runs until it is closed or fails.
        if (SecondsSince(fStarted) >= fArgs.Seconds) {
            return nullptr;
        }
        // NULL alone means no block within the library's short wait; NULL with errno set means
        // the device is gone or its stream broke.
        errno = 0;
        void* Data = fLib.ADC_AcquireGetDataPtr(hDevice);
        // Copied at once, since later calls may change errno. A block that did arrive is returned
        // whatever errno says.
        const int PollError = errno;
        if (Data != nullptr) {
            fLastBlock = TSteady::now();
            return Data;
        }
        if (PollError != 0) {
            throw EDeviceError("Error " + std::to_string(PollError) +
                               " from ADC_AcquireGetDataPtr.");
        }
        // Like the other exceptions here, this leaves the device connected and the acquisition
        // running; ending them is left to Close or the destructor.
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
    // Collects errors instead of throwing, so that Disconnect is still called when ending the
    // acquisition fails.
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
    // Cleared before the throw, so a second Close, such as the destructor's, returns at once and
    // does not use the old handle.
    hDevice = 0;
    if (!Errors.empty()) {
        throw EDeviceError(Joined(Errors));
    }
}

} // namespace kolmpkg
