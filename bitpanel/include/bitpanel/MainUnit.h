#pragma once
// The port A panel: shows the eight levels of the device's digital port A as pictures and its
// eight directions as latching "Out" buttons, polls both registers every 100 ms while connected
// and writes new levels and directions when the user clicks.
//
// Data path: receive thread -> ClientSockGotData -> InStr (under hInStrMutex) -> AM_GOTBYTES ->
// IdleParseMessage on the user-interface thread -> pictures and buttons. Clicks -> command
// messages -> ClientSock.PostSendStr -> send thread.

#include <link/DClientSocks.h>
#include <protocol/CoreDataMessages.h>
#include <protocol/KolmDevice.h>
#include <toolkit/FrameInput.h>
#include <toolkit/KolmToolkit.h>

#include <QPixmap>
#include <QString>
#include <QToolButton>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

namespace bitpanel {

// The device's TCP port.
inline constexpr std::uint16_t PORT_NUM = KDevicePort;
// Private window message posted by the receive path when bytes arrived.
inline constexpr unsigned AM_GOTBYTES = 0x0498;
// Undecoded input beyond this holds the device back: the window's link stops reading, so the
// socket's buffers fill, until the input is worked down to half of it.
inline constexpr std::size_t KInStrBound = std::size_t{16} << 20;

// A level picture: a TImage that also takes the keyboard focus and is clicked with Space or
// Enter, so the port can be driven without a mouse. To assistive technology it is a button whose
// Press and Toggle actions click it; its description tells the level shown.
class TLevelImage : public TImage, public TAccessibleClick {
public:
    explicit TLevelImage(QWidget* Parent = nullptr);
    void AccessibleClick() override;

protected:
    void keyPressEvent(QKeyEvent* E) override;
    void paintEvent(QPaintEvent* E) override;
};

// A latching speed button: stays down or up on its own and toggles on every click. Its
// accessible Press and Toggle are that click, so the device hears of every change.
class TOutButton : public QToolButton, public TAccessibleClick {
public:
    explicit TOutButton(QWidget* Parent = nullptr);
    void AccessibleClick() override;
    int Tag = 0;

protected:
    void paintEvent(QPaintEvent* E) override;
};

class TMainForm : public TForm {
public:
    // PortNum is the device port that "Connect" uses; only tests pick another one.
    explicit TMainForm(std::uint16_t PortNum = PORT_NUM);
    ~TMainForm() override;

    // Controls, in declaration order.
    QGroupBox* GroupBox1 = nullptr;
    QLineEdit* HostEdit = nullptr;
    QPushButton* ConnectButton = nullptr;
    QPushButton* DisconnectButton = nullptr;
    TMemo* LogMemo = nullptr;
    QGroupBox* GroupBox2 = nullptr;
    std::array<TLevelImage*, 8> LevelImage{}; // LevelImage1 ... LevelImage8 (bit 0 ... 7)
    std::array<TOutButton*, 8> OutButton{};   // OutButton0 ... OutButton7
    std::array<QLabel*, 8> BitLabelA{};       // BitLabelA0 ... BitLabelA7
    QTimer* PollTime = nullptr;
    std::array<QPixmap, 2> LevelImages; // the image list: picture 0 (low), picture 1 (high)

    // Event handlers.
    void ConnectButtonClick();
    void DisconnectButtonClick();
    void PollTimeTimer();
    void LevelImageClick(QObject* Sender);
    void OutButtonClick(QObject* Sender);

    void ReadPortRegs();
    void WritePortRegs(std::uint32_t DirBits, std::uint32_t NewLevelBits);
    void WriteLevelReg(std::uint32_t NewLevelBits);
    void SetOutButtonDown(int Bit, std::uint32_t DirBits);

    void IdleParseMessage(bool& Done);

    // How often the picture of each bit has been set from a level reply (tests watch redraws).
    int LevelRedraws(int Bit) const { return fLevelRedraws[static_cast<std::size_t>(Bit)]; }
    // How many frames IdleParseMessage has cut and decoded (tests wait on it).
    std::uint64_t MessagesParsed() const { return fMessagesParsed; }
    // The undecoded input, and whether the link is held back (any thread).
    std::size_t InStrSize();
    bool ReadingHeld();
    // Whether a connection is up (any thread).
    bool Connected() const { return ClientSock->Connected(); }
    // The port's levels as last read or written.
    std::uint32_t Levels() const { return LevelBits; }
    // Whether the next level reply sets every bit's picture, not only the changed ones.
    bool RefreshingLevels() const { return bRefreshLevels; }
    // The window's own copy of the picture of a high or a low level.
    const QPixmap& LevelPicture(bool bHigh) const { return bHigh ? LevelHighPic : LevelLowPic; }

private:
    void CreateControls();
    void FormCreate();
    void FormDestroy();
    // On the connection's receive thread.
    void ClientSockGotData(TDClientSock& Sender);
    void ClientSockDisconnect(TDClientSock& Sender);
    void AMGotBytes(std::intptr_t WParam);
    void PostCommand(const TMessageItem& Msg);
    void ShowLevel(int Bit, bool bHigh);
    void ClearLevel(int Bit);

    // Fields after the controls.
    std::unique_ptr<TDClientSock> ClientSock;
    // InStr, the received bytes not yet cut into messages, under hInStrMutex, with the hold on
    // the link.
    TFrameInput fInput{KInStrBound};
    std::uint32_t LevelBits = 0;
    std::array<TLevelImage*, 8> LevelImageArr{};
    std::array<TOutButton*, 8> OutButtonArr{};
    QPixmap LevelLowPic, LevelHighPic;
    bool bRefreshLevels = false;

    std::uint16_t fPortNum;
    std::array<int, 8> fLevelRedraws{};
    std::uint64_t fMessagesParsed = 0;
};

} // namespace bitpanel
