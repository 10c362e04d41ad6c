// Streamview [FILE.bin | FOLDER]: shows a capture, or follows the newest capture in a folder.
#include <streamview/ViewWindow.h>

#include <QApplication>
#include <QFileInfo>

int main(int argc, char* argv[]) {
    QApplication App(argc, argv);
    QApplication::setApplicationName("Streamview");
    QApplication::setDesktopFileName("streamview");
    streamview::TViewWindow Window;
    Window.show();
    const QStringList Args = QApplication::arguments();
    if (Args.size() > 1) {
        const QString Path = Args.at(1);
        if (QFileInfo(Path).isDir()) {
            Window.FollowFolder(Path);
        } else {
            Window.OpenCapture(Path);
        }
    }
    return QApplication::exec();
}
