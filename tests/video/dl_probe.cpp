// A library the loader-lock test loads and unloads over and over.
extern "C" int quorvel_dl_probe() { return 1; }
