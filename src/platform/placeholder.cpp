// Keeps the library non-empty until its sources land.
namespace platform_placeholder { int unused = 0; }
