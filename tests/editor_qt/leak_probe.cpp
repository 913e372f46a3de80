// Leaks one Qt object from our own code after Qt has loaded its fonts (fontconfig): run with
// the Qt test programs' LeakSanitizer suppressions, the leak must still be reported.
#include <QFontDatabase>
#include <QGuiApplication>
#include <QObject>

#include <cstdio>

namespace {

QObject* LeakOwnObject() {
    auto* leaked = new QObject;
    leaked->setObjectName(QStringLiteral("probe"));
    return leaked;
}

} // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    const int families = static_cast<int>(QFontDatabase::families().size());
    QObject* leaked = LeakOwnObject();
    std::printf("%d font families; object at %p\n", families, static_cast<void*>(leaked));
    leaked = nullptr;
    return 0;
}
