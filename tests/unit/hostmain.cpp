// The host's own main, built into the unit tests as KorvaneMain, so that a
// test can run the executable's entry point under winsim's dispatcher.
#define main KorvaneMain
#include "entry/main.cpp"
