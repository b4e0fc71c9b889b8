# The texts in which tavrin.exe differs from the Linux build on purpose, each put back to the
# Linux text before the two are compared. None of version, help and up --help differ today: the
# Windows defaults (state folder, control pipe) show only in the commands' own help, not there.
