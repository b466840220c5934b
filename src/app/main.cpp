#include "app/run.h"

int main(int argc, char** argv) {
    return runReviewer(argc, argv);
}
