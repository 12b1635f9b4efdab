#include "tools/core/CoreMain.h"

int main(int argc, char** argv) { return marovek::CoreMain::run(argc, argv); }
