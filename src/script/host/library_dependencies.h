// The libraries a library will bring with it when it loads: its needed libraries (DT_NEEDED),
// theirs, and so on, found before the load as the system's loader will find them, so that a
// caller can judge every place the loader may take one from.
//
// Contract:
//  - ReadElfLibrary reads the dynamic section of a shared object through a byte reader: its
//    needed names, DT_RPATH, DT_RUNPATH, DT_SONAME and whether it forbids the default folders
//    (DF_1_NODEFLIB).  ELF_OTHER: no 64-bit little-endian x86-64 shared object (the loader passes
//    such a file over, or refuses to load it); ELF_MALFORMED: such an object whose dynamic
//    section cannot be read within the file and the reader's bounds.  Never reads outside the
//    file size it is given.
//  - ResolveLibraryDependencies walks the needed names breadth first, as the loader maps them.
//    A name is passed over when it is loaded already (platform/loader.h) or met before in the
//    walk.  Every other name is searched in every place the loader may search it (the search
//    list of the needing library's DT_RPATH chain, LD_LIBRARY_PATH, its DT_RUNPATH, the loader's
//    cache and the default folders, each folder with its hardware subfolders; a name with a '/'
//    is that path), in the loader's order, and each place, whether a file is there or not, goes
//    to the judge with the file opened when there is one.  The first library file found is the
//    one that will load (listed in *willLoad); every library file found is walked further.
//  - Results: DEPENDENCIES_CLEAR; DEPENDENCY_REACHED when the judge said so of a place (*place
//    names it); DEPENDENCY_UNREADABLE when a library found cannot be read, a loader text is no
//    valid text, or the walk exceeds its bounds (*place names what could not be examined).
//  - The judge runs on the caller's thread while the walk holds the file; the walk closes every
//    file it opens.
#pragma once

#include "platform/winapi.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct ElfLibrary {
    std::vector<std::string> needed;
    std::string rpath, runpath, soname;
    bool hasRpath = false, hasRunpath = false;
    bool noDefaultFolders = false;
};

enum ElfRead { ELF_LIBRARY, ELF_OTHER, ELF_MALFORMED };

// Reads size bytes at the offset into out; false when they cannot all be read.
using ElfBytes = std::function<bool(uint64_t offset, void* out, size_t size)>;

ElfRead ReadElfLibrary(const ElfBytes& read, uint64_t fileSize, ElfLibrary* library);

// True when a write grant reaches the place: the path (as the loader would open it) and the
// open file there, or null when there is none.
using DependencyJudge = std::function<bool(const std::u16string& path, HANDLE file)>;

enum DependencyVerdict { DEPENDENCIES_CLEAR, DEPENDENCY_REACHED, DEPENDENCY_UNREADABLE };

DependencyVerdict ResolveLibraryDependencies(HANDLE library, const DependencyJudge& judge,
                                             std::vector<std::u16string>* willLoad, std::u16string* place);
