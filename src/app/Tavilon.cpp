// The program's entry: the application object, the main window, the loop.
#include "Main.h"
#include "TApplication.h"

#include <cstdio>

int main(int argc, char** argv)
{
    TApplication app(argc, argv);
    SetInterruptReporter([](const std::string& line) { std::fprintf(stderr, "tavilon: %s\n", line.c_str()); });
    int rc = 0;
    {
        TForm1 form;
        Form1 = &form;
        form.show();
        rc = app.exec();
        Form1 = nullptr;
    }
    VariableTable.clear();
    return rc;
}
