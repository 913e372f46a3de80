namespace engine_placeholder { int unused = 0; }
