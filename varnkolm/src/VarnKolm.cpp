// The entry points of VarnKolm. Each handle owns one connection to the device; the device
// holds the ADC configuration in registers and streams sample blocks once started.

#include <varnkolm/VarnKolm.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "VarnLink.h"

namespace {

using namespace varnkolm;

constexpr std::uint32_t KLastChannel = KADCChannelCount - 1;
// How long ADC_AcquireGetDataPtr waits for a block: long enough that a polling loop does not
// spin a core, short enough that the caller's window stays responsive.
constexpr auto KBlockWait = std::chrono::milliseconds(10);

constexpr std::uint32_t KFlagsSingle = ADCStartStream | ADCStart16Bit;
constexpr std::uint32_t KFlagsScan = KFlagsSingle | ADCStartScan;

struct TDevice {
    std::mutex hCallMutex; // one call at a time per handle; guards the fields below
    // Reset by Disconnect: a call that found the handle just before it was removed finds no
    // connection once it has the lock.
    std::unique_ptr<TVarnLink> Link;
    bool bAcquiring = false;
};

std::mutex hTableMutex;
std::map<TVarnKolmHandle, std::shared_ptr<TDevice>> Devices;
TVarnKolmHandle LastHandle = 0;

std::shared_ptr<TDevice> Find(TVarnKolmHandle Handle) {
    std::lock_guard Lock(hTableMutex);
    auto It = Devices.find(Handle);
    return It == Devices.end() ? nullptr : It->second;
}

// The device's port: VARNKOLM_PORT when set (for tests against an emulator on another port).
bool DevicePort(std::uint16_t& Port) {
    const char* Text = std::getenv("VARNKOLM_PORT");
    if (!Text || !*Text) {
        Port = KDevicePort;
        return true;
    }
    unsigned Value = 0;
    const char* End = Text + std::strlen(Text);
    auto [p, Ec] = std::from_chars(Text, End, Value);
    if (Ec != std::errc() || p != End || Value == 0 || Value > 65535) {
        return false;
    }
    Port = static_cast<std::uint16_t>(Value);
    return true;
}

std::string Le32(std::uint32_t V) {
    std::string S;
    AppendU32(S, V);
    return S;
}

std::uint32_t WriteReg(TDevice& D, std::uint8_t RegOff, std::uint32_t Value) {
    std::vector<TItem> Replies;
    return static_cast<std::uint32_t>(
        D.Link->Transact({{DIDWriteReg, static_cast<char>(RegOff) + Le32(Value)}}, Replies));
}

std::uint32_t ReadReg(TDevice& D, std::uint8_t RegOff, std::uint32_t& Value) {
    std::vector<TItem> Replies;
    int r = D.Link->Transact({{DIDReadReg, std::string(1, static_cast<char>(RegOff))}}, Replies);
    if (r != 0) {
        return static_cast<std::uint32_t>(r);
    }
    const std::string& P = Replies[0].Payload;
    if (P.size() != 5 || static_cast<std::uint8_t>(P[0]) != RegOff) {
        return EPROTO;
    }
    Value = ReadU32(P, 1);
    return 0;
}

// Runs Fn(Device) under the handle's call lock; EBADF for an unknown or disconnected handle.
template <class F> std::uint32_t WithDevice(TVarnKolmHandle Handle, F Fn) {
    auto D = Find(Handle);
    if (!D) {
        return EBADF;
    }
    std::lock_guard Lock(D->hCallMutex);
    if (!D->Link) {
        return EBADF;
    }
    return Fn(*D);
}

// Both connects: a new handle on the device at Host:Port, or 0 with the reason in errno.
TVarnKolmHandle ConnectOn(const char* Host, std::uint16_t Port) {
    if (!Host || !*Host || Port == 0) {
        errno = EINVAL;
        return 0;
    }
    int Error = 0;
    auto D = std::make_shared<TDevice>();
    D->Link = TVarnLink::Connect(Host, Port, Error);
    if (!D->Link) {
        errno = Error;
        return 0;
    }
    // Something listens there; make sure it is a device that answers.
    std::uint32_t Rate = 0;
    if (std::uint32_t r = ReadReg(*D, RegOffADCRate, Rate); r != 0) {
        D.reset(); // closing the socket may leave its own errno
        errno = static_cast<int>(r);
        return 0;
    }
    std::lock_guard Lock(hTableMutex);
    do {
        ++LastHandle;
    } while (LastHandle == 0 || Devices.count(LastHandle));
    Devices[LastHandle] = D;
    return LastHandle;
}

} // namespace

extern "C" {

TVarnKolmHandle ConnectA(const char* Host, uint32_t Reserved) {
    std::uint16_t Port = 0;
    if (Reserved != 0 || !DevicePort(Port)) {
        errno = EINVAL;
        return 0;
    }
    return ConnectOn(Host, Port);
}

TVarnKolmHandle ConnectPortA(const char* Host, uint16_t Port) {
    return ConnectOn(Host, Port);
}

uint32_t Disconnect(TVarnKolmHandle Handle) {
    std::shared_ptr<TDevice> D;
    {
        std::lock_guard Lock(hTableMutex);
        auto It = Devices.find(Handle);
        if (It == Devices.end()) {
            return EBADF;
        }
        D = std::move(It->second);
        Devices.erase(It);
    }
    std::lock_guard Lock(D->hCallMutex);
    if (D->bAcquiring) {
        // Leave the device idle; the answer does not matter any more.
        std::vector<TItem> Replies;
        D->Link->StopBlocks();
        D->Link->Transact({{DIDADCStreamStop, ""}}, Replies);
    }
    D->Link.reset();
    return 0;
}

uint32_t ADC_Reset(TVarnKolmHandle Handle) {
    return WithDevice(Handle, [](TDevice& D) {
        D.Link->StopBlocks();
        D.bAcquiring = false;
        return WriteReg(D, RegOffADCControl, 1);
    });
}

uint32_t ADC_SetRange(TVarnKolmHandle Handle, int32_t Channel, uint32_t RangeCode,
                      uint32_t Reserved) {
    return WithDevice(Handle, [&](TDevice& D) -> std::uint32_t {
        bool bKnown = std::find(KADCRangeCodes.begin(), KADCRangeCodes.end(), RangeCode) !=
                      KADCRangeCodes.end();
        // The device has one range for all channels, chosen with channel -1.
        if (Channel != -1 || Reserved != 0 || !bKnown) {
            return EINVAL;
        }
        return WriteReg(D, RegOffADCRange, RangeCode);
    });
}

uint32_t ADC_SetChScan(TVarnKolmHandle Handle, uint32_t FirstChannel, uint32_t LastChannel) {
    return WithDevice(Handle, [&](TDevice& D) -> std::uint32_t {
        if (FirstChannel > LastChannel || LastChannel > KLastChannel) {
            return EINVAL;
        }
        return WriteReg(D, RegOffADCScan, FirstChannel | LastChannel << 8);
    });
}

uint32_t ADC_SetRate(TVarnKolmHandle Handle, double Rate) {
    return WithDevice(Handle, [&](TDevice& D) -> std::uint32_t {
        // The device runs at whole hertz; the nearest one is the rate in effect.
        if (!std::isfinite(Rate) || Rate < 1.0 || Rate > KADCMaxRate) {
            return EINVAL;
        }
        return WriteReg(D, RegOffADCRate, static_cast<std::uint32_t>(std::lround(Rate)));
    });
}

uint32_t ADC_GetRate(TVarnKolmHandle Handle, double* Rate) {
    return WithDevice(Handle, [&](TDevice& D) -> std::uint32_t {
        if (!Rate) {
            return EINVAL;
        }
        std::uint32_t Value = 0;
        std::uint32_t r = ReadReg(D, RegOffADCRate, Value);
        if (r == 0) {
            *Rate = Value;
        }
        return r;
    });
}

uint32_t ADC_AcquireBegin(TVarnKolmHandle Handle, uint8_t Flags) {
    return WithDevice(Handle, [&](TDevice& D) -> std::uint32_t {
        if (Flags != KFlagsSingle && Flags != KFlagsScan) {
            return EINVAL;
        }
        // Blocks of the previous stream may still be on their way: none is kept until the
        // start's answer, which the device sends before the first block of the new stream.
        D.Link->StopBlocks();
        D.bAcquiring = false;
        // The scan decides what a whole block is; the device holds it, and so may have been
        // set by another client.
        std::uint32_t Scan = 0;
        if (std::uint32_t r = ReadReg(D, RegOffADCScan, Scan); r != 0) {
            return r;
        }
        std::uint32_t First = Scan & 0xFF;
        std::uint32_t Last = Flags == KFlagsScan ? (Scan >> 8) & 0xFF : First;
        if (First > Last || Last > KLastChannel) {
            return EPROTO; // the device would refuse to start
        }
        std::vector<TItem> Replies;
        int r =
            D.Link->Transact({{DIDADCStreamStart, Le32(Flags)}}, Replies, 2 * (Last - First + 1));
        D.bAcquiring = r == 0;
        if (r != 0) {
            D.Link->StopBlocks();
        }
        return static_cast<std::uint32_t>(r);
    });
}

void* ADC_AcquireGetDataPtr(TVarnKolmHandle Handle) {
    TBlock Block;
    // errno 0 with NULL: no block came in time; anything else: the acquisition cannot go on.
    errno = static_cast<int>(WithDevice(Handle, [&](TDevice& D) -> std::uint32_t {
        int Error = 0;
        Block = D.Link->TakeBlock(KBlockWait, Error);
        return static_cast<std::uint32_t>(Error);
    }));
    return Block.release();
}

uint32_t ADC_AcquireEnd(TVarnKolmHandle Handle) {
    return WithDevice(Handle, [](TDevice& D) -> std::uint32_t {
        // Blocks still arriving are not wanted, and must not hold up the stop's answer.
        D.Link->StopBlocks();
        D.bAcquiring = false;
        std::vector<TItem> Replies;
        return static_cast<std::uint32_t>(D.Link->Transact({{DIDADCStreamStop, ""}}, Replies));
    });
}

} // extern "C"

std::optional<varnkolm::THeldBytes> varnkolm::HeldBytesOf(std::uint32_t Handle) {
    auto D = Find(Handle);
    if (!D) {
        return std::nullopt;
    }
    std::lock_guard Lock(D->hCallMutex);
    if (!D->Link) {
        return std::nullopt;
    }
    return D->Link->Held();
}
