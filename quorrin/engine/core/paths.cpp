/*
 * Decides where the application root and the resources folder lie, builds the whole folder layout
 * from those two paths and keeps one layout per process. The root functions first settle their
 * inputs through one helper, so a given value replaces what the process or environment would
 * supply. paths() builds the layout on first use; the development marker and the folder tree are
 * both taken from it.
 */
#include "quorrin/engine/core/paths.h"
#include "quorrin/engine/core/build_paths.h"

#include "quorrin/engine/core/errors.h"
#include "quorrin/engine/platform/ready_event.h"
#include "quorrin/engine/platform/system.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <memory>

using namespace Qt::StringLiterals;

namespace quorrin {

namespace {

QString env_override()
{
    return qEnvironmentVariable("QRN_APP_ROOT");
}

// A relative path is taken against the current folder. canonicalFilePath() is empty for a path
// that does not exist, so such a path keeps its absolute form, with "." and ".." removed but links
// unresolved.
QString absolute_resolved(const QString &path)
{
    const QFileInfo info(QDir::current(), path);
    const QString canonical = info.canonicalFilePath();
    return QDir::cleanPath(canonical.isEmpty() ? info.absoluteFilePath() : canonical);
}

struct Resolved {
    QString executable;
    bool installed;
    QString root_override;
};

// The executable is settled first because the installed test depends on it: passing only an
// executable also decides whether the run counts as installed. An override passed as an empty
// string counts as given, so QRN_APP_ROOT is not read.
Resolved resolve(const RootInputs &in)
{
    Resolved r;
    r.executable = in.executable ? *in.executable : executable_path();
    r.installed = in.installed ? *in.installed : running_installed(r.executable);
    r.root_override = in.root_override ? *in.root_override : env_override();
    return r;
}

// Link-resolved folder of the executable.
QString executable_folder(const QString &executable)
{
    return QFileInfo(absolute_resolved(executable)).absolutePath();
}

// Compares only the last path component, ignoring letter case.
bool is_resources_folder(const QString &folder)
{
    return QFileInfo(folder).fileName().compare(QLatin1StringView(RESOURCES_FOLDER_NAME), Qt::CaseInsensitive) == 0;
}

// Works on the text of the path and needs it without a trailing '/', which would make it return
// the folder itself.
QString parent_of(const QString &folder)
{
    return QFileInfo(folder).absolutePath();
}

QString development_root()
{
    return QDir::cleanPath(QStringLiteral(QRN_DEV_APP_ROOT));
}

QString join(const QString &a, const char *b)
{
    return a + u'/' + QString::fromUtf8(b);
}

// Empty until paths() or set_paths_for_testing() fills it. As a local static it is constructed on
// first call, independent of the initialisation order of other globals.
std::unique_ptr<Paths> &layout_slot()
{
    static std::unique_ptr<Paths> slot;
    return slot;
}

} // namespace

QString executable_path()
{
    return platform::executable_path();
}

bool running_installed(const QString &executable)
{
    QString name = QFileInfo(executable).fileName();
    if (name.endsWith(u".exe"_s, Qt::CaseInsensitive))
        name.chop(4);
    return name.compare(u"Quorrin-App"_s, Qt::CaseInsensitive) == 0;
}

// The override wins, then the installed executable's folder, then the development root. An
// executable in "/q/QRN resources" and one directly in "/q" both give "/q".
QString app_root(const RootInputs &in)
{
    const Resolved r = resolve(in);
    if (!r.root_override.isEmpty())
        return absolute_resolved(r.root_override);
    if (r.installed) {
        const QString folder = executable_folder(r.executable);
        return is_resources_folder(folder) ? parent_of(folder) : folder;
    }
    return development_root();
}

// An installed executable that sits in a resources folder uses that folder even when an override
// moves app_root elsewhere.
QString resources_dir(const RootInputs &in)
{
    const Resolved r = resolve(in);
    if (r.installed) {
        const QString folder = executable_folder(r.executable);
        if (is_resources_folder(folder))
            return folder;
    }
    // Hands over the settled values, so app_root works from the same inputs; an empty override
    // stays set and keeps it from reading the environment again.
    return join(app_root({r.executable, r.installed, r.root_override}), RESOURCES_FOLDER_NAME);
}

// Unlike resources_dir, the override is tested before the executable's own folder, and a run that
// is not installed gets the development folder before the override is considered.
QString bootstrap_resources_dir(const RootInputs &in)
{
    const Resolved r = resolve(in);
    if (!r.installed)
        return join(development_root(), RESOURCES_FOLDER_NAME);
    if (!r.root_override.isEmpty())
        return join(absolute_resolved(r.root_override), RESOURCES_FOLDER_NAME);
    const QString folder = executable_folder(r.executable);
    return is_resources_folder(folder) ? folder : join(folder, RESOURCES_FOLDER_NAME);
}

// Only composes text and touches no disk. Output goes below the root, the rest below resources:
// "/q" and "/r" give "/q/output" and "/r/config/settings.json".
Paths Paths::for_root(const QString &root, const QString &resources)
{
    Paths p;
    p.app_root = QDir::cleanPath(root);
    p.resources_dir = QDir::cleanPath(resources);
    p.src_dir = join(p.resources_dir, "src");
    p.assets_dir = join(p.resources_dir, "assets");
    p.config_dir = join(p.resources_dir, "config");
    p.log_dir = join(p.resources_dir, "logs");
    p.bin_dir = join(p.resources_dir, "bin");
    p.build_dir = join(p.resources_dir, "build");
    p.output_dir = join(p.app_root, "output");
    p.organizer_cache_dir = join(p.output_dir, ".cache/organizer_thumbnails");
    p.saved_poses_dir = join(p.resources_dir, "saved_poses");
    p.scenarios_dir = join(p.resources_dir, "scenarios");
    p.scenario_runs_dir = join(p.resources_dir, "scenario_runs");
    p.settings_path = join(p.config_dir, "settings.json");
    p.dev_mode_marker_path = join(p.config_dir, "development_mode.local");
    const char *exe = platform::is_windows() ? ".exe" : "";
    p.ffmpeg_path = p.bin_dir + u"/ffmpeg"_s + QString::fromUtf8(exe);
    p.ffprobe_path = p.bin_dir + u"/ffprobe"_s + QString::fromUtf8(exe);
    return p;
}

// The reference points into the slot, so it must not be kept across set_paths_for_testing(), which
// destroys the previous layout.
const Paths &paths()
{
    auto &slot = layout_slot();
    if (!slot)
        slot = std::make_unique<Paths>(Paths::for_root(app_root(), resources_dir()));
    return *slot;
}

void set_paths_for_testing(const Paths &layout)
{
    layout_slot() = std::make_unique<Paths>(layout);
}

bool development_mode_marker_exists()
{
    return QFileInfo::exists(paths().dev_mode_marker_path);
}

void set_development_mode(bool on)
{
    const QString marker = paths().dev_mode_marker_path;
    if (!on) {
        QFile file(marker);
        // A marker that is already absent counts as removed.
        if (file.exists() && !file.remove())
            throw Error(u"Could not remove %1: %2"_s.arg(QDir::toNativeSeparators(marker), file.errorString()));
        return;
    }
    // Opening with WriteOnly would truncate the file, so an existing marker is left as it is.
    if (QFileInfo::exists(marker))
        return;
    QFile file(marker);
    if (!QDir().mkpath(QFileInfo(marker).absolutePath()) || !file.open(QIODevice::WriteOnly))
        throw Error(u"Could not create %1: %2"_s.arg(QDir::toNativeSeparators(marker), file.errorString()));
}

void ensure_resource_dirs()
{
    const Paths &p = paths();
    const QString folders[] = {
        p.resources_dir,
        p.assets_dir + u"/icons/originals"_s,
        p.assets_dir + u"/icons/15px"_s,
        p.assets_dir + u"/icons/25px"_s,
        p.assets_dir + u"/splash"_s,
        p.assets_dir + u"/overlays"_s,
        p.assets_dir + u"/openpose_3d"_s,
        p.config_dir,
        p.log_dir,
        p.bin_dir,
        p.build_dir,
        p.output_dir + u"/openpose_3d"_s,
        p.organizer_cache_dir,
        p.output_dir + u"/scenarios"_s,
        p.output_dir + u"/scenarios/last_frames"_s,
        p.output_dir + u"/scenarios/joined"_s,
        p.saved_poses_dir + u"/openpose_3d"_s,
        p.scenarios_dir,
        p.scenario_runs_dir,
    };
    QDir dir;
    for (const QString &folder : folders) {
        // Existing folders pass, so repeated calls are harmless. The first failure throws and
        // leaves the folders made before it in place.
        if (!dir.mkpath(folder) || !QFileInfo(folder).isDir())
            throw Error(u"Could not create folder: %1"_s.arg(QDir::toNativeSeparators(folder)));
    }
}

void signal_launcher_ready()
{
    // Only whether the variable has a value matters; its content is not used.
    if (qEnvironmentVariable("QRN_LAUNCHED_BY").isEmpty())
        return;
    platform::set_named_event(QString::fromUtf8(LAUNCHER_READY_EVENT));
}

} // namespace quorrin
