#include "lib/run_app.hpp"

int main(int argc, char** argv) { return homvale::lib::run_app(argc, argv); }
