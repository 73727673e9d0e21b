// Host of the precompiled headers the test executables share; it compiles nothing of its own.
