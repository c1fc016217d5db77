// vqk_ora_sbt_Windows_64.dll: the SBT library the database loads on Windows.
// Everything it does lives in the in-process core linked in whole; the
// module definition file exports only the SBT entry points (sbtinit and the
// version-1 calls).
