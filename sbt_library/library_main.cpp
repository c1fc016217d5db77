// libvqk_ora_sbt.so: the SBT library the database loads. Everything it does
// lives in the core library linked in whole; only the SBT entry points
// (sbtinit and the version-1 calls) are exported.
