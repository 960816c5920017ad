// Compiles the precompiled test headers once; every test binary reuses them.
