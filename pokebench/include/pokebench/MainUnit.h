// The main window of the register test bench: connection, register selection, command queue and
// reply log.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <protocol/KolmDevice.h>
#include <toolkit/FrameInput.h>
#include <toolkit/KolmToolkit.h>

class QGroupBox;
class QLineEdit;
class QListWidget;
class QPushButton;
class TDClientSock;

namespace pokebench {

// The device's TCP port.
inline constexpr std::uint16_t PORT_NUM = KDevicePort;
// Posted by the receive thread; the first parameter is the number of bytes received.
inline constexpr unsigned AM_GOTBYTES = 0x0498;
// Posted by the receive thread when the connection has ended.
inline constexpr unsigned AM_CONNRESET = 0x0499;
// Undecoded input beyond this holds the device back: the window's link stops reading, so the
// socket's buffers fill, until the input is worked down to half of it.
inline constexpr std::size_t KInStrBound = std::size_t{16} << 20;

// Call once at program start, before the window exists. The log box keeps its text in buffers
// that grow by reallocation; a copying reallocation of several megabytes froze the window for
// tens of milliseconds in a burst of replies. Large blocks taken straight from the system grow
// in place instead.
void PrepareHeapForLargeLog();

class TMainForm : public TForm {
public:
    // DevicePort: the device's port; tests pass the port of their own peer.
    explicit TMainForm(std::uint16_t DevicePort = PORT_NUM);
    ~TMainForm() override; // FormDestroy

    // Controls, in declaration order.
    TPanel* Panel1;
    TPanel* Panel2;
    TPanel* Panel3;
    QLabel* BytesGotLabel;
    QGroupBox* GroupBox1;
    QLineEdit* HostEdit;
    QPushButton* ConnectButton;
    QPushButton* DisconnectButton;
    TMemo* LogMemo;
    QWidget* Panel4;
    QWidget* Panel5;
    QLabel* Label1;
    QListWidget* OffsetList;
    QWidget* Panel6;
    QLabel* DataLabel;
    QLineEdit* DataEdit;
    QWidget* Panel7;
    QPushButton* ReadButton;
    QPushButton* WriteButton;
    QPushButton* ExecuteButton;
    TMemo* QueueMemo;
    QPushButton* butADC_StreamStart;

    // The offset of the selected list item; EInvalidOperation when none is selected.
    std::uint8_t CalcRegOff() const;
    // The value in DataEdit, 0 when it is not a hex field.
    std::uint32_t CalcRegData() const;

    // Bytes received since the program started, over all connections.
    std::int64_t BytesGot() const { return fBytesGot; }
    // The undecoded input, and whether the link is held back (any thread).
    std::size_t InStrSize();
    bool ReadingHeld();
    // KInStrBound unless set; tests set a smaller one, so that little has to be decoded.
    void SetInStrBound(std::size_t Bytes);
    // Whether the link has a connection up, as it knows it; the controls may still say so after
    // the device has gone, until "Disconnect".
    bool Connected() const;

    void OffsetListClick();
    void ConnectButtonClick();
    void DisconnectButtonClick();
    void ReadButtonClick();
    void WriteButtonClick();
    void ExecuteButtonClick();
    void ADC_StreamStart_Click();
    void IdleParseMessage(bool& Done);

private:
    void BuildControls();
    void SetConnectedControls(bool bConnectedState);
    void InstallIdleHandler();
    void ClientSockGotData(TDClientSock& Sender);
    void ClientSockDisconnect(TDClientSock& Sender);
    void AMGotBytes(std::intptr_t Count);

    const std::uint16_t fDevicePort;
    std::unique_ptr<TDClientSock> ClientSock;
    // Set before the connection is freed: a receive handler still running then does nothing.
    std::atomic<bool> bClosing{false};
    // InStr under hInStrMutex, with the hold on the link.
    TFrameInput fInput{KInStrBound};
    std::int64_t fBytesGot = 0;
    // Writes the pending reply lines into the log box; LogLine writes one more line after them.
    void FlushLog();
    void LogLine(const QString& Line);

    // Reply lines decoded but not yet in the log box. Every append to the box costs a relayout
    // and a repaint of its own, so a burst of replies goes in in large appends: the lines are
    // written when nothing is left to decode, or once this many lines or bytes are waiting (the
    // bytes for long lines: the payloads of sample blocks).
    static constexpr int KLogFlushLines = 1000;
    static constexpr std::size_t KLogFlushBytes = std::size_t{64} << 10;
    std::string fPendingLog;
    int fPendingLines = 0;
    // The lines of fPendingLog where each reply begins: a log bound that drops the first lines
    // of a long reply says how many went.
    std::vector<int> fPendingReplyStarts;
};

} // namespace pokebench
