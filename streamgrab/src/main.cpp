// Streamgrab: timed ADC capture from a Kolm device into a file, through the device library.
#include <streamgrab/MainUnit.h>

int main(int argc, char** argv) {
    TApplication app(argc, argv);
    app.SetTitle("Streamgrab");
    app.CreateForm<streamgrab::TForm1>(LinkedVarnKolmApi());
    return app.Run();
}
