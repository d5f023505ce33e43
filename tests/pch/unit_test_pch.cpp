// Compiled only to make the unit tests' shared precompiled header.
