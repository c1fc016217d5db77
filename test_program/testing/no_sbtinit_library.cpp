// A loadable library without sbtinit, for the test program's tests.
extern "C" __attribute__((visibility("default"))) int not_an_sbt_library() {
    return 0;
}
