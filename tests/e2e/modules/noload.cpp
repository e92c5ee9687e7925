// A module without its load function: the loader must skip it.
extern "C" int noload_something() {
    return 0;
}
