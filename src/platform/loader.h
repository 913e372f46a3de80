// What the system's loader will do with the libraries that a library needs (Linux extension of
// the Windows-API subset): the facts a caller needs to find, before a load, every place the
// loader may take a needed library from, without loading anything.
//
// Contract:
//  - A needed name counts as loaded when a loaded library was loaded under that name or carries
//    it as its SONAME; the loader then takes that library and searches nothing.  A name that
//    this test misses counts as not loaded (the caller searches it: the safe side).
//  - Folders come as the loader spells them (dynamic string tokens of loaded libraries already
//    replaced), in its order within each list.  Where the loader's choice cannot be told from
//    outside (the chain of libraries above a library loaded from a file, which of the hardware
//    subfolders it takes, $LIB), the lists hold every folder it may search: a superset.
//  - LoaderCachedFiles reads the loader's cache file, every entry of the name in the cache's
//    order; a cache that cannot be read or has another form gives what could be read.
//  - Paths and names are UTF-16 here; a loader text that is no valid UTF-8 is left out of the
//    lists and reported by *complete = false, so the caller can refuse what it cannot examine.
#pragma once

#include <string>
#include <vector>

struct LoaderSearch {
    // The DT_RPATH folders of the loaded libraries and the program (where they carry no
    // DT_RUNPATH, which the loader prefers): the loader searches those of the chain above a
    // library that LoadLibraryFromFile loads, when that library has no DT_RUNPATH.
    std::vector<std::u16string> callerRunPath;
    std::vector<std::u16string> environmentPath; // LD_LIBRARY_PATH
    std::vector<std::u16string> defaultFolders;  // the system's library folders
    // Subfolders (relative, with a trailing '/') the loader may try inside every folder of
    // every list before the folder itself: the hardware-capability folders.
    std::vector<std::u16string> subfolders;
    std::u16string fileOrigin;             // $ORIGIN of a library loaded by LoadLibraryFromFile
    std::u16string platform;               // $PLATFORM
    std::vector<std::u16string> libValues; // what $LIB may stand for
    bool complete = true;
};

bool IsLibraryNameLoaded(const std::u16string& name);
// Fills *search; false when the loaded libraries cannot be listed (out of memory).
bool GetLoaderSearch(LoaderSearch* search);
// The files the loader's cache gives for the name, in the cache's order.
std::vector<std::u16string> LoaderCachedFiles(const std::u16string& name);
