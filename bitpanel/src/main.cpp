// Bitpanel: the port A panel of a Kolm device.
#include <bitpanel/MainUnit.h>
#include <link/DClientSocks.h>
#include <protocol/CoreDataMessages.h>
#include <protocol/KolmDataItems.h>
#include <toolkit/KolmToolkit.h>

int main(int argc, char** argv) {
    // The units start in this order and end in reverse: sockets, DID tables with the register
    // access and then the ADC stream registrations, the application with its window.
    TSocketLibrary SocketLibrary;
    TProtocolStartup Protocol({RegisterRegAccessDIDs, RegisterADCStreamDIDs});
    TApplication App(argc, argv);
    App.CreateForm<bitpanel::TMainForm>();
    return App.Run();
}
