// The register test bench program.
#include <link/DClientSocks.h>
#include <pokebench/MainUnit.h>
#include <protocol/CoreDataMessages.h>
#include <protocol/KolmDataItems.h>
#include <toolkit/KolmToolkit.h>

int main(int argc, char** argv) {
    // Start-up order: socket library, DID tables with the register-access items only, then the
    // application and its window. Shut-down runs in reverse as the objects go.
    pokebench::PrepareHeapForLargeLog();
    TSocketLibrary SocketLibrary;
    TProtocolStartup Protocol({RegisterRegAccessDIDs});
    TApplication App(argc, argv);
    App.SetTitle(QStringLiteral("Pokebench"));
    App.CreateForm<pokebench::TMainForm>();
    return App.Run();
}
