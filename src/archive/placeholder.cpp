namespace archive_placeholder { int unused = 0; }
