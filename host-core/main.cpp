#include "startup.hpp"

int main(int argc, char** argv) { return kivo::run_host(argc, argv); }
