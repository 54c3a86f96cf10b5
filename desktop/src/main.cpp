/*
 * Hands control to tavrine::run, which ends the process itself.
 */
#include "app/startup.h"

int main() {
  tavrine::run();
}
