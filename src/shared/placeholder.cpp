namespace shared_placeholder { int unused = 0; }
