// A program that links every library target of an installed Quarnstore++ package and calls
// each: the engine's version, an archive object, a scripting engine object and its version and a BSTR of the
// COM runtime.  Prints "every target: quarnix packwell wendal quarncom" when all answer.
#include <packwell.h>
#include <quarncom.h>
#include <quarnix.h>
#include <wendal.h>

#include <cstdio>

int main() {
    const bool engine = CQuarnix::Version() != 0;
    CPackwell archive;
    const unsigned int closed = archive.CloseArchive(); // none is open
    const bool packwell = closed == 0 || closed == CPackwell::NO_OPEN_ARCHIVE;
    CWendal script;
    const bool wendal = CWendal::Version() != 0;
    BSTR text = SysAllocString(u"com");
    const bool quarncom = SysStringLen(text) == 3;
    SysFreeString(text);
    if (!engine || !packwell || !wendal || !quarncom) return 1;
    std::printf("every target: quarnix packwell wendal quarncom\n");
    return 0;
}
