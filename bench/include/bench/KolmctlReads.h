// kolmctl's path for one device's reads, as its hosts run: the request posted on the link's loop,
// the reply cut from the input by the protocol and, when asked, decoded and checked. For the
// benchmarks that compare other reads with kolmctl's (bench/kolmctl, bench/python).
#pragma once

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <kolmctl/Replies.h>
#include <link/ClientLoop.h>
#include <protocol/KolmDataItems.h>

// A read of every register in the device's map, in offset order.
inline std::vector<TQueueCommand> AllRegisterReads() {
    std::vector<TQueueCommand> Reads;
    for (unsigned Off = 0; Off <= 0xFF; ++Off) {
        if (RegWidth(static_cast<std::uint8_t>(Off)) != rdsNone) {
            Reads.push_back({false, static_cast<std::uint8_t>(Off), 0});
        }
    }
    return Reads;
}

// The seconds Count round trips of Reads take over one connection to 127.0.0.1:Port, on this
// thread; with bDecode every reply is decoded and checked as kolmctl checks it. Throws when a
// reply is missing or does not match.
inline double KolmctlReadSeconds(std::uint16_t Port, const std::vector<TQueueCommand>& Reads,
                                 int Count, bool bDecode) {
    TDIDTables Tables;
    RegisterRegAccessDIDs(Tables);
    const std::string Request = kolmctl::RequestBytes(Reads);
    TClientLoop Loop;
    TByteQueue In;
    int Replies = 0;
    std::string Failure = "no reply from kolmsim";
    TClientLoop::TConnId Conn = 0;
    TClientLoop::THandler Handler;
    Handler.OnConnect = [&](std::uint32_t Code, int) {
        if (Code == ERROR_SUCCESS) {
            Loop.PostSendStr(Conn, Request);
        } else {
            Failure = "no connection to kolmsim";
        }
    };
    Handler.OnGotData = [&](std::string_view Bytes) {
        In.Append(Bytes);
        for (std::string Frame; !(Frame = ExtractRegisteredMessageItemStr(In)).empty();) {
            if (bDecode) {
                const kolmctl::TReplyCheck Check =
                    kolmctl::CheckReply(Reads, *TMessageItem::CreateFromString(Frame, Tables.MISO));
                if (!Check.Matches() || Check.Values.size() != Reads.size()) {
                    Failure = "the reply does not match";
                    Loop.Close(Conn);
                    return;
                }
            }
            if (++Replies == Count) {
                Loop.Close(Conn);
                return;
            }
            Loop.PostSendStr(Conn, Request);
        }
    };
    Conn = Loop.Open(HostToIP("127.0.0.1"), Port, std::chrono::seconds(5), Handler);
    const auto Start = std::chrono::steady_clock::now();
    Loop.Run();
    if (Replies != Count) {
        throw std::runtime_error(Failure);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
}
