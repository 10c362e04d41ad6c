/*
 * Builds wire messages from the inside out and cuts byte streams back into them. Items are joined
 * into a body, which Frame wraps as MID, 4-byte length, body and checksum. FrameLength relies on
 * that layout, and CutFrames steps through a stream with it, going by lengths alone.
 */
#include <testsupport/DeviceFrames.h>
#include <testsupport/HexBytes.h>

namespace {

std::string Le16(std::uint32_t V) {
    return std::string{static_cast<char>(V & 0xFF), static_cast<char>((V >> 8) & 0xFF)};
}

} // namespace

std::string Le32(std::uint32_t V) {
    return Le16(V) + Le16(V >> 16);
}

std::string Frame(char MID, const std::string& Body) {
    std::string F(1, MID);
    F += Le32(static_cast<std::uint32_t>(Body.size()));
    F += Body;
    unsigned Sum = 0;
    for (unsigned char B : F) {
        Sum += B;
    }
    // Makes the whole frame sum to 0 modulo 256: 'R' with an empty body sums to 82, so 174 is
    // appended.
    F += static_cast<char>((256 - (Sum & 0xFF)) & 0xFF);
    return F;
}

std::string DataItem(std::uint16_t DID, const std::string& Payload) {
    return Le16(DID) + Le16(static_cast<std::uint32_t>(Payload.size())) + Payload;
}

std::string ReadReply32(std::uint8_t RegOff, std::uint32_t Value) {
    // The 05 00 is the payload length: one offset byte plus four value bytes.
    return HexBytes("01 01 05 00") + static_cast<char>(RegOff) + Le32(Value);
}

std::string PortReply(std::uint32_t Dir, std::uint32_t Level) {
    return Frame('R', ReadReply32(0x48, Dir) + ReadReply32(0x4C, Level));
}

std::string SampleFrame(const std::vector<std::string>& Blocks) {
    std::string Body;
    for (const auto& B : Blocks) {
        Body += DataItem(0x1103, B);
    }
    return Frame('S', Body);
}

std::string Garbage(std::size_t Size, std::uint32_t Seed) {
    std::string Bytes(Size, '\0');
    // A zero state would stay zero through the shifts and XORs below.
    std::uint32_t X = Seed == 0 ? 1 : Seed;
    for (char& C : Bytes) {
        X ^= X << 13;
        X ^= X >> 17;
        X ^= X << 5;
        C = static_cast<char>(X);
    }
    return Bytes;
}

std::string BadChecksumFrame() {
    std::string F = PortReply(0, 0);
    // The length field stays intact, so CutFrames still returns this frame whole.
    F.back() = static_cast<char>(F.back() ^ 0x01);
    return F;
}

std::size_t FrameLength(const std::string& Stream, std::size_t At) {
    // At must not exceed Stream.size(), or the unsigned subtraction wraps.
    if (Stream.size() - At < 6) {
        return 0;
    }
    // 64 bits keep L + 6 from wrapping for a length of 0xFFFFFFFF.
    std::uint64_t L = 0;
    for (std::size_t i = 4; i >= 1; --i) {
        L = L * 256 + static_cast<unsigned char>(Stream[At + i]);
    }
    if (L + 6 > Stream.size() - At) {
        return 0;
    }
    return static_cast<std::size_t>(L + 6);
}

std::vector<std::string> CutFrames(const std::string& Stream) {
    std::vector<std::string> Out;
    std::size_t At = 0;
    while (std::size_t N = FrameLength(Stream, At)) {
        Out.push_back(Stream.substr(At, N));
        At += N;
    }
    return Out;
}
