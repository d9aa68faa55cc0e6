#include "app/app.hpp"

int main(int argc, char** argv) { return velmo::run_application(argc, argv); }
