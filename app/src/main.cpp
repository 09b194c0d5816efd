#include "app/src/program_main.h"

int main(int argc, char** argv) { return korvik::app::program_main(argc, argv); }
