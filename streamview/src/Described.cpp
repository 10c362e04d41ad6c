/*
 * Turns a user's answer about a bare capture into a checked layout and a full description, and
 * writes that description to disk. The channel text is parsed into numbers, which reach the layout
 * and the description through the user's answer. Building the description validates the answer
 * first, then takes the start time from the file's name or its modification time. The functions
 * share no state, and a refused answer or a failed write is thrown as ECaptureError.
 */
#include <streamview/Described.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/stat.h>

namespace streamview {

namespace {

std::string BaseName(const std::string& Path) {
    const auto Slash = Path.rfind('/');
    return Slash == std::string::npos ? Path : Path.substr(Slash + 1);
}

// The local start time from Streamgrab's "YYYYMMDD hhmmss" name; false for other names.
bool StartFromName(const std::string& Name, std::tm& Local) {
    int Y = 0, Mo = 0, D = 0, H = 0, Mi = 0, S = 0;
    char Space = 0;
    // The widths cut the unbroken digits apart: "20240315 142530.bin" gives 2024, 3, 15, 14, 25,
    // 30, and what follows the seconds is not looked at. The separator is read with %c because a
    // blank in the format would also match no space at all.
    if (std::sscanf(Name.c_str(), "%4d%2d%2d%c%2d%2d%2d", &Y, &Mo, &D, &Space, &H, &Mi, &S) != 7 ||
        Space != ' ' || Mo < 1 || Mo > 12 || D < 1 || D > 31 || H > 23 || Mi > 59 || S > 60) {
        return false;
    }
    Local = {};
    Local.tm_year = Y - 1900;
    Local.tm_mon = Mo - 1;
    Local.tm_mday = D;
    Local.tm_hour = H;
    Local.tm_min = Mi;
    Local.tm_sec = S;
    // Negative lets mktime work out whether summer time applied on that date; 0 would shift summer
    // captures by an hour.
    Local.tm_isdst = -1;
    return true;
}

} // namespace

TCaptureLayout LayoutOf(const TUserLayout& User) {
    const TRangeInfo* Range = RangeByCode(User.RangeCode);
    if (Range == nullptr) {
        throw ECaptureError("The range is not one the device knows.");
    }
    TCaptureLayout Layout;
    Layout.Channels = User.Channels;
    Layout.RateHz = User.RateHz;
    Layout.VoltsPerCount = Range->VoltsPerCount;
    Layout.VoltsOffset = Range->VoltsOffset;
    Layout.Check();
    return Layout;
}

TCaptureDescription DescribeAfterwards(const std::string& BinPath, const TUserLayout& User,
                                       std::uint64_t Bytes, const std::string& Sha256) {
    // Called only for its throw, so a bad answer stops here before any field is filled from it.
    LayoutOf(User);
    TCaptureDescription D;
    D.DataFile = BaseName(BinPath);
    D.Host = "";
    std::tm Local{};
    std::time_t Start = 0;
    if (StartFromName(D.DataFile, Local)) {
        Start = std::mktime(&Local);
    } else {
        struct stat St {};
        if (::stat(BinPath.c_str(), &St) == 0) {
            Start = St.st_mtime;
        }
    }
    std::tm Utc{};
    ::gmtime_r(&Start, &Utc);
    ::localtime_r(&Start, &Local);
    D.StartedUtc = IsoUtcText(Utc.tm_year + 1900, Utc.tm_mon + 1, Utc.tm_mday, Utc.tm_hour,
                              Utc.tm_min, Utc.tm_sec);
    // tm_gmtoff is in seconds and is passed on in minutes: 7200 becomes 120.
    D.StartedLocal =
        IsoLocalText(Local.tm_year + 1900, Local.tm_mon + 1, Local.tm_mday, Local.tm_hour,
                     Local.tm_min, Local.tm_sec, static_cast<int>(Local.tm_gmtoff / 60));
    D.RateRequestedHz = User.RateHz;
    D.RateHz = User.RateHz;
    D.Channels = User.Channels;
    D.Range = RangeCodingOf(User.RangeCode);
    D.Bytes = Bytes;
    // A sample takes 2 bytes, and the division drops a ragged last scan: 100 bytes of 3 channels
    // give 16 scans, while Bytes stays 100.
    D.Scans = Bytes / (2 * User.Channels.size());
    D.DurationRequestedS = static_cast<double>(D.Scans) / User.RateHz;
    D.bComplete = false;
    D.Errors.push_back("Described afterwards in Streamview; how the run ended is not known.");
    D.Sha256 = Sha256;
    return D;
}

void WriteDescription(const std::string& BinPath, const TCaptureDescription& Description) {
    const std::string Path = DescriptionPathFor(BinPath);
    const std::string Part = Path + ".part";
    const std::string Text = DescriptionToJson(Description);
    std::FILE* hOut = std::fopen(Part.c_str(), "wb");
    bool bOk = hOut != nullptr && std::fwrite(Text.data(), 1, Text.size(), hOut) == Text.size();
    // Kept now because fclose and remove may overwrite errno.
    const int Error = errno;
    // fclose comes before bOk in the chain so that the file is closed after a short write too;
    // buffered bytes may fail only here.
    bOk = hOut != nullptr && std::fclose(hOut) == 0 && bOk;
    if (!bOk || std::rename(Part.c_str(), Path.c_str()) != 0) {
        const std::string Reason = std::strerror(bOk ? errno : Error);
        std::remove(Part.c_str());
        throw ECaptureError("Cannot write the description '" + Path + "': " + Reason + ".");
    }
}

std::vector<int> ParseChannelList(const std::string& Text) {
    std::vector<int> Channels;
    const auto Bad = [&] {
        return ECaptureError("\"" + Text +
                             "\" is not a list of channels 0 to 15 such as \"0-3,8\".");
    };
    std::size_t At = 0;
    // At may equal the size, so an empty text or a trailing comma yields an empty part, which is
    // refused.
    while (At <= Text.size()) {
        std::size_t End = Text.find(',', At);
        if (End == std::string::npos) {
            End = Text.size();
        }
        const std::string Part = Text.substr(At, End - At);
        int First = -1, Last = -1;
        char Tail = 0;
        // Tail catches leftovers: "0-3x" converts three items here and two below, so it is
        // refused, while "8" fails here and passes below.
        if (std::sscanf(Part.c_str(), " %d - %d %c", &First, &Last, &Tail) != 2) {
            if (std::sscanf(Part.c_str(), " %d %c", &First, &Tail) != 1) {
                throw Bad();
            }
            Last = First;
        }
        if (First < 0 || Last > 15 || First > Last) {
            throw Bad();
        }
        for (int c = First; c <= Last; ++c) {
            Channels.push_back(c);
        }
        At = End + 1;
    }
    return Channels;
}

} // namespace streamview
