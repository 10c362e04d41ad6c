#pragma once
// Streamview's main window: the plot of one capture; beside it the readout of the two cursors
// (their times, Δt, 1/Δt and every channel's volts at A and B and between them), the statistics
// of the selection or the visible span, and the channel list; the summary's progress, follow mode
// for a capture still being written, and the exports (CSV, WAV and the picture). A capture
// without a description is described once by the user. Every action has a key.

#include <capture/CaptureFile.h>
#include <streamview/Described.h>
#include <streamview/Summary.h>

#include <QDialog>
#include <QMainWindow>

#include <functional>
#include <memory>
#include <optional>

class QAction;
class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QSplitter;
class QTableWidget;
class QTimer;

namespace streamview {

class TPlotView;

// The questions asked about a capture that came without a description.
class TLayoutDialog : public QDialog {
    Q_OBJECT
public:
    explicit TLayoutDialog(const QString& BinName, QWidget* Parent = nullptr);
    // The answer, once accepted; throws ECaptureError for an answer that describes no capture.
    TUserLayout Answer() const;
    bool SaveAsDescription() const;

private:
    QLineEdit* fChannels;
    QDoubleSpinBox* fRate;
    QComboBox* fRange;
    QCheckBox* fSave;
};

class TViewWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit TViewWindow(QWidget* Parent = nullptr);
    ~TViewWindow() override;

    // Opens a capture; false (and the reason shown) when it cannot.
    bool OpenCapture(const QString& Path);
    // Watches Folder and shows its newest capture, switching when a newer one appears.
    void FollowFolder(const QString& Folder);
    // Writes the selection, or the visible span without one; false (and the reason shown) on
    // failure.
    bool Export(bool bWav, const QString& Path);
    // Writes the plot as it is shown to Path as a PNG picture; false (and the reason shown) on
    // failure.
    bool ExportPicture(const QString& Path);
    // The name an export of the selection (or the visible span) is offered under, beside the
    // capture: "NAME_FROM_TO.Suffix", FROM and TO in seconds.
    QString SuggestedExportPath(const QString& Suffix) const;

    TPlotView* Plot() const { return fPlot; }
    const TCaptureFile* File() const { return fFile.get(); }
    const TSummary* Summary() const { return fSummary.get(); }
    bool Following() const { return bFollowing; }
    bool SummaryDone() const;

    // How the window asks and tells; replaced by tests. AskPath returns an empty string for
    // "cancelled"; AskLayout nullopt.
    std::function<void(const QString&)> ShowError;
    std::function<QString(const QString& Caption, const QString& Filter, bool bSave,
                          const QString& Suggested)>
        AskPath;
    struct TLayoutAnswer {
        TUserLayout Layout;
        bool bSave = false;
    };
    std::function<std::optional<TLayoutAnswer>(const QString& BinPath)> AskLayout;

protected:
    void dragEnterEvent(QDragEnterEvent* Event) override;
    void dropEvent(QDropEvent* Event) override;
    void resizeEvent(QResizeEvent* Event) override;

private:
    void Close();
    void Tick();
    void UpdateStats();
    void UpdateReadout();
    void UpdateCursors();
    void UpdateChannelNames();
    // The channel whose box has the focus, else the lane under the pointer.
    std::optional<std::size_t> CurrentChannel() const;
    QString SecondsText(double Seconds) const;
    void SetFollowing(bool bOn);
    // The run behind a followed capture ended.
    void EndFollowing();
    void ExportChosen(bool bWav);
    void Fail(const QString& Text);

    TPlotView* fPlot;
    QSplitter* fSplit;
    QWidget* fChannelBox;
    QLabel* fCursorA;
    QLabel* fCursorB;
    QLabel* fDelta;
    QLabel* fInverse;
    QTableWidget* fCursorTable;
    QLabel* fStatsTitle;
    QTableWidget* fStats;
    QLabel* fReadout;
    QProgressBar* fProgress;
    QAction* fFollowAction;
    QTimer* fTimer;

    std::optional<TCaptureDescription> fDescription;
    std::optional<TLayoutAnswer> fPendingSave; // a description to write once the file is hashed
    std::unique_ptr<TCaptureFile> fFile;
    std::unique_ptr<TSummary> fSummary;
    std::unique_ptr<TSummaryBuilder> fBuilder;
    bool bFollowing = false;
    bool bStatsStale = false;
    bool bSummaryDone = false;
    bool bBuildFailed = false;
    int fTicks = 0;
    QString fFolder;
    QString fFolderNewest;
};

} // namespace streamview
