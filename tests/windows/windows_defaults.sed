# The texts in which tavrin.exe differs from the Linux build on purpose, each put back to the
# Linux text before the two are compared. Today version, help and up --help print the same on both.
