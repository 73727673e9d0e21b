/*
 * Exercises reading, repairing, checking and writing scenario documents. Most load tests build
 * JSON text, turn it into a ScenarioProject with from_dict or load_scenario, and compare the whole
 * object with an expected one, so an unrelated field that changes also fails. The save tests use
 * temporary folders and depend on current_path: save_scenario sets it on success and writes there
 * when called without a path. The later tests cover file naming, image listing, last-frame chains,
 * setting checks and number conversion, mostly on values built in memory.
 */
#include "quorrin/engine/core/errors.h"
#include "quorrin/engine/scenarios/scenarios.h"

#include "support/temp_install.h"
#include "support/test_helpers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

#include <functional>

#include <unistd.h>

using namespace quorrin;
using namespace Qt::StringLiterals;
using quorrin::test::parse;

namespace {

// Builds a small event whose name equals its id. The dependent flag and the source id are set
// separately, so a caller that wants a well-formed link has to pass both, as in make_event("E2",
// true, "E1").
ScenarioEvent make_event(const char *id, bool dependent = false, const char *source = "")
{
    ScenarioEvent e;
    e.id = QString::fromUtf8(id);
    e.name = e.id;
    e.use_previous_last_frame = dependent;
    e.source_event_id = QString::fromUtf8(source);
    return e;
}

// A document with a non-default value in every field.
ordered_json full_document()
{
    // Non-default values make a wrongly applied fallback visible: fps is 24 here, so a reset to 18
    // shows up in a comparison. Both events keep width and height at 0, which matters to tests
    // that break the project size, because the load repair then has no event size to borrow.
    return parse(R"({
      "name": "Harbour at dusk",
      "width": 832,
      "height": 480,
      "frame_count": 81,
      "fps": 24,
      "model_id": "wan22-i2v-a14b-fp8",
      "workflow_profile_id": "qrn-a14b-gguf-i2v",
      "preset_id": "wan22-8gb-horizontal",
      "preset_modified": true,
      "image_folders": ["/pics/a", "/pics/b"],
      "selected_source_images": ["/pics/a/1.png"],
      "events": [
        {"id": "e1", "name": "Boat", "image_path": "/pics/a/1.png", "use_previous_last_frame": false,
         "source_event_id": "", "workflow_path": "/wf/qrn.json", "positive_prompt": "calm sea",
         "negative_prompt": "blur", "width": 0, "height": 0, "auto_join": true, "notes": "first"},
        {"id": "e2", "name": "Boat continued", "image_path": "", "use_previous_last_frame": true,
         "source_event_id": "e1", "workflow_path": "/wf/qrn.json", "positive_prompt": "",
         "negative_prompt": "", "width": 0, "height": 0, "auto_join": false, "notes": ""}
      ],
      "run_encode_after": true,
      "play_sound_at_end": true,
      "current_path": "/old/place.json",
      "metadata": {"author": "me", "n": [1, 2]},
      "schema_version": 3,
      "saved_at": "2025-03-01T14:30:05"
    })");
}

// Writes the bytes as given, so callers can also store invalid UTF-8 or broken JSON, and hands the
// path back so that one expression can create a file and name it.
QString write_json_text(const QString &path, const QByteArray &bytes)
{
    test::write_file(path, bytes);
    return path;
}

} // namespace

TEST(ScenarioDocument, MinimalFileLoadsWithDefaults)
{
    QTemporaryDir dir;
    const QString path = write_json_text(dir.filePath(u"min.json"_s), R"({"events": []})");
    const ScenarioProject p = load_scenario(path);
    EXPECT_EQ(p.name, u"Untitled Scenario"_s);
    EXPECT_EQ(p.width, 0);
    EXPECT_EQ(p.height, 0);
    EXPECT_EQ(p.frame_count, 121);
    EXPECT_EQ(p.fps, 18);
    EXPECT_EQ(p.model_id, u"qrn-wan22-i2v-a14b-q3ks"_s);
    EXPECT_TRUE(p.events.empty());
    EXPECT_EQ(p.current_path, path);

    // Comparing with a default-constructed project covers the fields not listed above. The path
    // has to be set first because the loader records where the file came from.
    ScenarioProject expected;
    expected.current_path = path;
    EXPECT_EQ(p, expected);
}

TEST(ScenarioDocument, EveryFieldBrokenInTurnFallsBackAlone)
{
    // One row replaces or removes a single top-level key and says how the loaded project should
    // then differ from the intact one.
    struct Row {
        const char *key;
        const char *value;                             // JSON text; nullptr removes the key
        std::function<void(ScenarioProject &)> expect; // applied to the intact document's project
    };
    const auto untitled = [](ScenarioProject &p) { p.name = u"Untitled Scenario"_s; };
    // Values are converted first and range-checked afterwards. So true becomes 1, which is a valid
    // fps but too small for a width, giving 0; 80.9 frames are cut to 80; 1000 frames are kept
    // while 1001 falls back to 121. Flags follow truthiness: 0, 0.0, an empty string, an empty
    // list, an empty object and null all read as false. The last three rows expect no change,
    // since the stored path, schema version and save time do not affect the loaded project.
    const Row rows[] = {
        {"name", "\"\"", untitled},
        {"name", "42", untitled},
        {"name", nullptr, untitled},
        {"width", "32", [](ScenarioProject &p) { p.width = 0; }},
        {"width", "9000", [](ScenarioProject &p) { p.width = 0; }},
        {"width", "\"abc\"", [](ScenarioProject &p) { p.width = 0; }},
        {"width", "true", [](ScenarioProject &p) { p.width = 0; }},
        {"width", "\" 1024 \"", [](ScenarioProject &p) { p.width = 1024; }},
        {"width", "1024.9", [](ScenarioProject &p) { p.width = 1024; }},
        {"height", "[]", [](ScenarioProject &p) { p.height = 0; }},
        {"height", "\"+512\"", [](ScenarioProject &p) { p.height = 512; }},
        {"frame_count", "0", [](ScenarioProject &p) { p.frame_count = 121; }},
        {"frame_count", "1001", [](ScenarioProject &p) { p.frame_count = 121; }},
        {"frame_count", "\"abc\"", [](ScenarioProject &p) { p.frame_count = 121; }},
        {"frame_count", "null", [](ScenarioProject &p) { p.frame_count = 121; }},
        {"frame_count", "\"49\"", [](ScenarioProject &p) { p.frame_count = 49; }},
        {"frame_count", "80.9", [](ScenarioProject &p) { p.frame_count = 80; }},
        {"frame_count", "1000", [](ScenarioProject &p) { p.frame_count = 1000; }},
        {"fps", "121", [](ScenarioProject &p) { p.fps = 18; }},
        {"fps", "0", [](ScenarioProject &p) { p.fps = 18; }},
        {"fps", "\"16\"", [](ScenarioProject &p) { p.fps = 16; }},
        {"fps", "true", [](ScenarioProject &p) { p.fps = 1; }},
        {"model_id", "\"\"", [](ScenarioProject &p) { p.model_id = u"qrn-wan22-i2v-a14b-q3ks"_s; }},
        {"model_id", "7", [](ScenarioProject &p) { p.model_id = u"qrn-wan22-i2v-a14b-q3ks"_s; }},
        {"workflow_profile_id", "5", [](ScenarioProject &p) { p.workflow_profile_id.clear(); }},
        {"preset_id", "null", [](ScenarioProject &p) { p.preset_id.clear(); }},
        {"preset_modified", "0", [](ScenarioProject &p) { p.preset_modified = false; }},
        {"preset_modified", "\"\"", [](ScenarioProject &p) { p.preset_modified = false; }},
        {"preset_modified", "{}", [](ScenarioProject &p) { p.preset_modified = false; }},
        {"run_encode_after", "[]", [](ScenarioProject &p) { p.run_encode_after = false; }},
        {"run_encode_after", "null", [](ScenarioProject &p) { p.run_encode_after = false; }},
        {"play_sound_at_end", "0.0", [](ScenarioProject &p) { p.play_sound_at_end = false; }},
        {"image_folders", "\"/pics/a\"", [](ScenarioProject &p) { p.image_folders.clear(); }},
        {"image_folders", "[\"/x\", \"\", 5, null, {}, \"/y\"]",
         [](ScenarioProject &p) {
             // Empty strings and non-text entries are dropped one by one and the order is kept, so
             // six entries shrink to two instead of the whole list being discarded.
             p.image_folders = {u"/x"_s, u"/y"_s};
         }},
        {"selected_source_images", "{\"a\": 1}", [](ScenarioProject &p) { p.selected_source_images.clear(); }},
        {"events", "{}", [](ScenarioProject &p) { p.events.clear(); }},
        {"events", "[1, \"x\", null, [], {\"id\": \"only\"}]",
         [](ScenarioProject &p) {
             // The four entries that are not objects are skipped. The object left over has only an
             // id, so its other fields must equal those of a default event, including an empty
             // name.
             ScenarioEvent e;
             e.id = u"only"_s;
             p.events = {e};
         }},
        {"metadata", "[1, 2]", [](ScenarioProject &p) { p.metadata = ordered_json::object(); }},
        {"metadata", "\"x\"", [](ScenarioProject &p) { p.metadata = ordered_json::object(); }},
        {"current_path", "17", [](ScenarioProject &) {}},
        {"schema_version", "\"garbage\"", [](ScenarioProject &) {}},
        {"saved_at", "5", [](ScenarioProject &) {}},
    };

    QTemporaryDir dir;
    const QString path = dir.filePath(u"broken.json"_s);
    for (const Row &row : rows) {
        // A null value has to be replaced before the concatenation, because building a std::string
        // from a null pointer is undefined.
        SCOPED_TRACE(std::string(row.key) + " = " + (row.value ? row.value : "<missing>"));
        // A new copy for each row keeps the damage from piling up, so a failure points to a single
        // key.
        ordered_json doc = full_document();
        if (row.value)
            doc[row.key] = parse(row.value);
        else
            doc.erase(row.key);
        test::write_file(path, QByteArray::fromStdString(doc.dump()));

        // The baseline goes through from_dict, not through a hand-written project, so the row
        // states just the difference. The path is then set to the file because load_scenario
        // replaces the stored /old/place.json.
        ScenarioProject expected = ScenarioProject::from_dict(full_document());
        row.expect(expected);
        expected.current_path = path;
        EXPECT_EQ(load_scenario(path), expected);
    }
}

TEST(ScenarioDocument, EventFieldsBrokenInTurn)
{
    // Unlike the project rows, value must not be null here: it is parsed and added to the trace
    // without a check.
    struct Row {
        const char *key;
        const char *value;
        std::function<void(ScenarioEvent &)> expect;
    };
    // Starting from the first event, whose use_previous_last_frame is false, the rows with 1 and a
    // non-empty string must turn it on. Text fields holding another JSON type become empty, and a
    // list such as ["/wf"] is not unpacked.
    const Row rows[] = {
        {"name", "5", [](ScenarioEvent &e) { e.name.clear(); }},
        {"image_path", "null", [](ScenarioEvent &e) { e.image_path.clear(); }},
        {"use_previous_last_frame", "\"yes\"", [](ScenarioEvent &e) { e.use_previous_last_frame = true; }},
        {"use_previous_last_frame", "1", [](ScenarioEvent &e) { e.use_previous_last_frame = true; }},
        {"workflow_path", "[\"/wf\"]", [](ScenarioEvent &e) { e.workflow_path.clear(); }},
        {"positive_prompt", "{}", [](ScenarioEvent &e) { e.positive_prompt.clear(); }},
        {"negative_prompt", "false", [](ScenarioEvent &e) { e.negative_prompt.clear(); }},
        {"width", "\"640\"", [](ScenarioEvent &e) { e.width = 640; }},
        {"width", "\"abc\"", [](ScenarioEvent &e) { e.width = 0; }},
        {"height", "32", [](ScenarioEvent &e) { e.height = 32; }}, // kept; the size rule judges it later
        {"auto_join", "0", [](ScenarioEvent &e) { e.auto_join = false; }},
        {"notes", "null", [](ScenarioEvent &e) { e.notes.clear(); }},
        {"unknown_key", "1", [](ScenarioEvent &) {}},
    };
    // Held by value on purpose: full_document() returns a temporary, and a reference into it would
    // dangle after this statement.
    const ordered_json good = full_document()["events"][0];
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.key) + " = " + row.value);
        ordered_json obj = good;
        obj[row.key] = parse(row.value);
        ScenarioEvent expected = ScenarioEvent::from_dict(good);
        row.expect(expected);
        EXPECT_EQ(ScenarioEvent::from_dict(obj), expected);
    }

    // A missing, empty or non-text id gets a fresh one; fresh ids never collide.
    QSet<QString> ids;
    // Null, empty text and a number each count as having no id. An event read on its own has no
    // position to derive one from, so it gets a timestamp-style id of 20 digits.
    for (const char *id : {"null", "\"\"", "12"}) {
        ordered_json obj = good;
        obj["id"] = parse(id);
        const QString fresh = ScenarioEvent::from_dict(obj).id;
        EXPECT_TRUE(QRegularExpression(u"^event_\\d{20}$"_s).match(fresh).hasMatch()) << fresh.toStdString();
        ids.insert(fresh);
    }
    EXPECT_EQ(ids.size(), 3);
}

TEST(ScenarioDocument, EventIdsAreUniqueAndTimestamped)
{
    // The set drops duplicates, so its final size reveals any collision among ids made in a tight
    // loop, much faster than the clock's seconds advance.
    QSet<QString> ids;
    const QString today = QDateTime::currentDateTime().toString(u"yyyyMMdd"_s);
    for (int i = 0; i < 2000; ++i) {
        const QString id = new_event_id();
        EXPECT_TRUE(QRegularExpression(u"^event_\\d{20}$"_s).match(id).hasMatch()) << id.toStdString();
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 2000);
    // Local date first (a run across midnight may see the next day).
    const QString tomorrow = QDateTime::currentDateTime().toString(u"yyyyMMdd"_s);
    // The prefix "event_" is six characters long, so mid(6, 8) cuts out the date:
    // event_20250301143005123456 gives 20250301. A QSet has no defined order, so begin() may be
    // any of the ids; that is why the dates taken before and after the loop are both accepted.
    EXPECT_TRUE(ids.begin()->mid(6, 8) == today || ids.begin()->mid(6, 8) == tomorrow);
}

// A scenario file whose events have no ids (written by hand or by another tool) reads with the same ids
// every time, from each event's position, so a run of it can be resumed; ids the file has are kept and
// never taken twice.
TEST(ScenarioDocument, EventsWithoutIdsReadWithIdsFromTheirPosition)
{
    // Positions count from 1. The first two events become event_1 and event_2, and the third keeps
    // its own event_4. The fourth would also be event_4, which is taken, so it becomes event_4_2.
    // The fifth has a number for an id, which counts as none, and becomes event_5.
    const ordered_json doc = parse(R"({"events": [
        {"name": "a"},
        {"name": "b", "use_previous_last_frame": true},
        {"id": "event_4", "name": "c"},
        {"id": "", "name": "d"},
        {"id": 12, "name": "e"}]})");
    const ScenarioProject p = ScenarioProject::from_dict(doc);
    QStringList ids;
    for (const ScenarioEvent &e : p.events)
        ids << e.id;
    EXPECT_EQ(ids, (QStringList{u"event_1"_s, u"event_2"_s, u"event_4"_s, u"event_4_2"_s, u"event_5"_s}));
    EXPECT_EQ(p.events[1].source_event_id, u"event_1"_s); // the chain repair uses the same ids
    // Reading the same input twice must give equal projects, which ids based on the clock could
    // not do.
    EXPECT_EQ(ScenarioProject::from_dict(doc), p);
    // Written back, the ids are the file's own from then on.
    EXPECT_EQ(ScenarioProject::from_dict(p.to_dict()), p);
}

TEST(ScenarioDocument, LegacySizesAndChainsAreRepairedOnLoad)
{
    // Width and height are repaired separately. The project width 32 is below 64 and so is that of
    // e1, so 832 from e2 is used, after conversion from text. The project has no height, 9000 in
    // e1 exceeds 8192, and 480 from e2 is next. The larger size in e3 is not reached.
    const ScenarioProject p = ScenarioProject::from_dict(parse(R"({
      "width": 32,
      "events": [
        {"id": "e1", "width": 32, "height": "9000"},
        {"id": "e2", "use_previous_last_frame": true, "width": "832", "height": 480},
        {"id": "e3", "use_previous_last_frame": true, "source_event_id": "", "width": 1024, "height": 720},
        {"id": "e4"}
      ]})"));
    EXPECT_EQ(p.width, 832); // first event with a valid width
    EXPECT_EQ(p.height, 480);
    // A dependent event with a missing or empty source is linked to the event directly above it.
    EXPECT_EQ(p.events[1].source_event_id, u"e1"_s);
    EXPECT_EQ(p.events[2].source_event_id, u"e2"_s);
    EXPECT_TRUE(validate_event_structure(p.events).isEmpty());

    // A dependent first event has nothing above it: it stays invalid.
    const ScenarioProject first = ScenarioProject::from_dict(parse(R"({
      "events": [{"id": "a", "use_previous_last_frame": true}, {"id": "b"}]})"));
    // The load leaves the source empty instead of inventing one, and the structure check then
    // reports the event by its position counted from 1.
    EXPECT_TRUE(first.events[0].source_event_id.isEmpty());
    EXPECT_EQ(validate_event_structure(first.events),
              QStringList{u"Event 1: cannot use previous last frame because there is no previous event."_s});
}

TEST(ScenarioDocument, LoadFailures)
{
    QTemporaryDir dir;
    // Returns the error text so that it can be compared. Exceptions not derived from Error pass
    // through and fail the test, and the placeholder matches none of the expected messages.
    const auto message_of = [](const QString &path) -> std::string {
        try {
            load_scenario(path);
        } catch (const Error &e) {
            return e.what();
        }
        return "<no failure>";
    };
    const std::string missing = message_of(dir.filePath(u"nope.json"_s));
    // rfind with start position 0 can match only at the beginning, so this is a prefix test; the
    // rest of the message is left open.
    EXPECT_EQ(missing.rfind("Scenario file not found: ", 0), 0u) << missing;

    // These are valid JSON texts with the wrong top-level type, so they must get their own message
    // and not the syntax error.
    for (const char *top : {"[]", "\"text\"", "3", "null"}) {
        const QString path = write_json_text(dir.filePath(u"top.json"_s), top);
        EXPECT_EQ(message_of(path), "Scenario file must contain a JSON object.") << top;
    }

    // The stray brace is on the third line after two spaces, the five characters of "fps" with its
    // quotes, a colon and a space, which puts it in column 10, counted from 1.
    const QString broken = write_json_text(dir.filePath(u"broken.json"_s), "{\n  \"name\": \"x\",\n  \"fps\": }\n");
    const std::string syntax = message_of(broken);
    EXPECT_NE(syntax.find("is not valid JSON (line 3, column 10)"), std::string::npos) << syntax;

    // The number is well-formed JSON but too large for a double, so it needs a message without a
    // line and column.
    const QString huge = write_json_text(dir.filePath(u"huge.json"_s), "{\"fps\": 1e999}");
    EXPECT_NE(message_of(huge).find("is not valid JSON (a number is out of range)"), std::string::npos)
        << message_of(huge);

    // EF BB BF is the UTF-8 byte-order mark. The JSON after it is valid, so the mark alone has to
    // cause the failure.
    const QString bom = write_json_text(dir.filePath(u"bom.json"_s), "\xEF\xBB\xBF{\"events\": []}");
    EXPECT_NE(message_of(bom).find("byte-order mark"), std::string::npos);

    // E9 is an accented e in Latin-1, but in UTF-8 it starts a three-byte sequence, which the
    // following quote cannot continue.
    const QString latin1 = write_json_text(dir.filePath(u"latin1.json"_s), "{\"name\": \"caf\xE9\"}");
    EXPECT_NE(message_of(latin1).find("not valid UTF-8"), std::string::npos);

    // The brackets are balanced, so depth is the only thing wrong. The limit of 512 must stop the
    // read with an ordinary error before nesting of this size can exhaust the stack.
    const QString deep = write_json_text(dir.filePath(u"deep.json"_s),
                                         "{\"events\": " + QByteArray(100000, '[') + QByteArray(100000, ']') + "}");
    EXPECT_NE(message_of(deep).find("is not valid JSON (nested deeper than 512 levels)"), std::string::npos)
        << message_of(deep);
}

TEST(ScenarioDocument, FileFormatIsExact)
{
    ScenarioProject p;
    p.name = u"Caf\u00e9 \U0001F3AC"_s;
    p.width = 1080;
    p.height = 768;
    p.image_folders = {u"/pics"_s};
    p.selected_source_images = {u"/pics/a.png"_s};
    ScenarioEvent e = make_event("event_20250301143005123456");
    e.name = u"a"_s;
    e.image_path = u"/pics/a.png"_s;
    p.events.push_back(e);
    p.current_path = u"/s/x.json"_s;
    p.metadata = {{"k", "v"}};

    // The 999 milliseconds must be cut off, not rounded up, so the stamp still ends in :05.
    const QDateTime saved_at(QDate(2025, 3, 1), QTime(14, 30, 5, 999));
    // Key order, two-space indentation and the final newline are all part of the format, because
    // the comparison is made byte for byte.
    const QByteArray expected = R"({
  "name": "Caf\u00e9 \ud83c\udfac",
  "width": 1080,
  "height": 768,
  "frame_count": 121,
  "fps": 18,
  "model_id": "qrn-wan22-i2v-a14b-q3ks",
  "workflow_profile_id": "",
  "preset_id": "",
  "preset_modified": false,
  "image_folders": [
    "/pics"
  ],
  "selected_source_images": [
    "/pics/a.png"
  ],
  "events": [
    {
      "id": "event_20250301143005123456",
      "name": "a",
      "image_path": "/pics/a.png",
      "use_previous_last_frame": false,
      "source_event_id": "",
      "workflow_path": "",
      "positive_prompt": "",
      "negative_prompt": "",
      "width": 0,
      "height": 0,
      "auto_join": false,
      "notes": ""
    }
  ],
  "run_encode_after": false,
  "play_sound_at_end": false,
  "current_path": "/s/x.json",
  "metadata": {
    "k": "v"
  },
  "schema_version": 3,
  "saved_at": "2025-03-01T14:30:05"
}
)";
    EXPECT_EQ(json_file_bytes(p.to_dict(saved_at)).toStdString(), expected.toStdString());

    // What save_scenario writes is exactly that form, with its own path and the time of saving.
    test::TempInstall install;
    const QString written = save_scenario(p, install.path(u"out/sub/x.json"_s));
    EXPECT_EQ(written, install.path(u"out/sub/x.json"_s));
    EXPECT_EQ(p.current_path, written);
    const QByteArray bytes = test::read_file(written);
    const ordered_json doc = ordered_json::parse(bytes.toStdString());
    // The moment of saving cannot be known beforehand, so the stamp is read back from the file and
    // used to build the expected bytes. This works because p already holds the new path, which
    // to_dict writes out.
    const QString stamp = QString::fromStdString(doc["saved_at"].get<std::string>());
    EXPECT_TRUE(QRegularExpression(u"^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d$"_s).match(stamp).hasMatch());
    EXPECT_EQ(bytes, json_file_bytes(p.to_dict(QDateTime::fromString(stamp, Qt::ISODate))));
    EXPECT_EQ(doc["current_path"], written.toStdString());

    // And it reads back to the same document.
    EXPECT_EQ(load_scenario(written), p);
}

TEST(ScenarioDocument, DefaultPathsAndFreeNames)
{
    // Has to exist before any save without a path, as the default folder is expected to be the one
    // in this temporary layout.
    test::TempInstall install;
    const QString dir = install.layout().scenarios_dir;

    ScenarioProject first;
    // The outer spaces are trimmed, the colon and question mark are dropped and the inner space
    // becomes an underscore, leaving My_Scene.
    first.name = u"  My: Scene?  "_s;
    EXPECT_EQ(save_scenario(first), dir + u"/My_Scene.json"_s);
    ScenarioProject second;
    second.name = first.name;
    // The second project has the same name but no current_path, so it must take a free name and
    // not overwrite the first file.
    EXPECT_EQ(save_scenario(second), dir + u"/My_Scene (1).json"_s);
    // Saving again keeps the file the document already has.
    first.fps = 24;
    EXPECT_EQ(save_scenario(first), dir + u"/My_Scene.json"_s);
    EXPECT_EQ(load_scenario(dir + u"/My_Scene.json"_s).fps, 24);

    const std::pair<QString, QString> stems[] = {
        {u". . ."_s, u"scenario"_s},
        {u""_s, u"scenario"_s},
        {u"a\tb  c"_s, u"a_b__c"_s},
        {u"<|>"_s, u"scenario"_s},
        {u"_.Night/Day\\Cut*.\"_"_s, u"NightDayCut"_s},
        {u"Caf\u00e9 2"_s, u"Caf\u00e9_2"_s},
    };
    for (const auto &[name, stem] : stems)
        EXPECT_EQ(scenario_file_stem(name), stem) << name.toStdString();
    EXPECT_EQ(default_scenario_path(u". . ."_s), dir + u"/scenario.json"_s);

    // Free names: " (n)" before the last extension; a file without extension gets it at the end.
    QTemporaryDir tmp;
    const QString scene = tmp.filePath(u"Scene.json"_s);
    EXPECT_EQ(next_available_path(scene), scene);
    test::write_file(scene, "{}");
    // The function only proposes a name and does not reserve it, so the test has to create each
    // proposed file before the next number comes up.
    EXPECT_EQ(next_available_path(scene), tmp.filePath(u"Scene (1).json"_s));
    test::write_file(tmp.filePath(u"Scene (1).json"_s), "{}");
    EXPECT_EQ(next_available_path(scene), tmp.filePath(u"Scene (2).json"_s));
    test::write_file(tmp.filePath(u"a.b.json"_s), "{}");
    EXPECT_EQ(next_available_path(tmp.filePath(u"a.b.json"_s)), tmp.filePath(u"a.b (1).json"_s));
    test::write_file(tmp.filePath(u"plain"_s), "{}");
    EXPECT_EQ(next_available_path(tmp.filePath(u"plain"_s)), tmp.filePath(u"plain (1)"_s));
    // A folder of that name is taken too.
    QDir(tmp.path()).mkdir(u"Folder.json"_s);
    EXPECT_EQ(next_available_path(tmp.filePath(u"Folder.json"_s)), tmp.filePath(u"Folder (1).json"_s));
}

TEST(ScenarioDocument, SaveReplacesTheFileInOneStep)
{
    // The previous content must never be truncated in place: the new file is written beside it and
    // renamed over it. A hard link to the old file therefore keeps the old bytes, and no temporary
    // file is left behind.
    QTemporaryDir dir;
    const QString path = dir.filePath(u"s.json"_s);
    ScenarioProject p;
    p.name = u"One"_s;
    save_scenario(p, path);
    const QByteArray old_bytes = test::read_file(path);
    const QString keep = dir.filePath(u"keep.json"_s);
    // The link must exist for the later comparison to mean anything, hence ASSERT. It gives the
    // first file's data a second name, which survives when the original name is pointed at new
    // data.
    ASSERT_EQ(::link(QFile::encodeName(path).constData(), QFile::encodeName(keep).constData()), 0);

    p.name = u"Two"_s;
    // With no path given, this goes to the current_path recorded by the first save, so it replaces
    // the same file.
    save_scenario(p);
    EXPECT_EQ(load_scenario(path).name, u"Two"_s);
    EXPECT_EQ(test::read_file(keep), old_bytes);
    // Hidden entries are listed as well, so a leftover temporary file whose name starts with a dot
    // would be noticed.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name),
              (QStringList{u"keep.json"_s, u"s.json"_s}));
}

TEST(ScenarioDocument, SaveFailureKeepsTheDocumentsPath)
{
    QTemporaryDir dir;
    // An ordinary file takes the place of the parent folder, so the save below cannot create or
    // enter it.
    test::write_file(dir.filePath(u"blocker"_s), "a file where a folder is needed");
    ScenarioProject p;
    p.current_path = dir.filePath(u"ok.json"_s);
    EXPECT_THROW(save_scenario(p, dir.filePath(u"blocker/x.json"_s)), Error);
    // The path may change only after a successful write; otherwise the next save without a path
    // would aim at the location that just failed.
    EXPECT_EQ(p.current_path, dir.filePath(u"ok.json"_s));
}

TEST(ScenarioDocument, ListsEachImageOnce)
{
    QTemporaryDir dir;
    const QString a = dir.filePath(u"a"_s);
    const QString b = dir.filePath(u"b"_s);
    // Extensions match in any letter case and the last one decides, so e.tiff.bak is left out
    // along with c.txt.
    for (const char *name : {"b.PNG", "a.jpg", "c.txt", "D.gif", "e.tiff.bak", "f.JPEG"})
        test::write_file(a + u'/' + QString::fromUtf8(name), "x");
    QDir(a).mkdir(u"folder.png"_s);
    test::write_file(a + u"/sub/deep.png"_s, "x"); // no recursion
    test::write_file(b + u"/e.tiff"_s, "x");
    // QFile::link makes a symbolic link here, so link.jpg has its own path but leads to a file
    // already listed from the first folder.
    ASSERT_TRUE(QFile::link(a + u"/a.jpg"_s, b + u"/link.jpg"_s)); // same file through a link

    // Folder a is given twice and one folder does not exist; neither may cause duplicates or an
    // error. Results follow the order of the folders and, inside a folder, ignore case: D.gif
    // comes after b.PNG, whereas a plain byte order would put it first.
    const QStringList images = list_scenario_images({a, dir.filePath(u"missing"_s), b, a});
    EXPECT_EQ(images,
              (QStringList{a + u"/a.jpg"_s, a + u"/b.PNG"_s, a + u"/D.gif"_s, a + u"/f.JPEG"_s, b + u"/e.tiff"_s}));
}

TEST(ScenarioDocument, GroupsChainsAndStructure)
{
    // Two chains in a row: E4 does not depend on the event above it, so it ends the first chain
    // and starts the second.
    const std::vector<ScenarioEvent> events = {
        make_event("E1"), make_event("E2", true, "E1"), make_event("E3", true, "E2"),
        make_event("E4"), make_event("E5", true, "E4"),
    };
    const auto chains = detect_last_frame_chains(events);
    ASSERT_EQ(chains.size(), 2u);
    EXPECT_EQ(chains[0], (ChainInfo{u"chain_1"_s, {u"E1"_s, u"E2"_s, u"E3"_s}, true}));
    EXPECT_EQ(chains[1], (ChainInfo{u"chain_2"_s, {u"E4"_s, u"E5"_s}, true}));
    EXPECT_TRUE(detect_last_frame_chains({make_event("A"), make_event("B")}).empty());
    EXPECT_TRUE(detect_last_frame_chains({}).empty());

    // Spans are zero-based and include both ends, so the three events from E1 give 0 to 2. Asking
    // for a dependent event such as E2 gives no span, as it does not head a group.
    EXPECT_EQ(group_index_span(events, u"E1"_s), (std::pair{0, 2}));
    EXPECT_EQ(group_index_span(events, u"E4"_s), (std::pair{3, 4}));
    EXPECT_FALSE(group_index_span(events, u"E2"_s));
    EXPECT_FALSE(group_index_span(events, u"nope"_s));
    EXPECT_EQ(event_index(events, u"E3"_s), 2);
    EXPECT_EQ(event_index(events, u"nope"_s), -1);

    EXPECT_TRUE(validate_event_structure(events).isEmpty());
    // Putting E4 after E1 separates E2 from its source, so the third event fails. E3 still sits
    // right below E2 and passes. E5 now follows E3 instead of E4, so the fifth event fails.
    std::vector<ScenarioEvent> moved = {make_event("E1"), make_event("E4"), make_event("E2", true, "E1"),
                                        make_event("E3", true, "E2"), make_event("E5", true, "E4")};
    EXPECT_EQ(validate_event_structure(moved),
              (QStringList{u"Event 3: must remain directly below the event whose last frame it uses."_s,
                           u"Event 5: must remain directly below the event whose last frame it uses."_s}));
}

TEST(ScenarioDocument, RenderSizeAndSettingChecks)
{
    ScenarioProject p;
    ScenarioEvent e;
    e.width = 832;
    e.height = 32;
    // Each side is resolved separately: a valid project value wins, then a valid event value, then
    // 0. Here the project has no size, so 832 comes from the event, while its height of 32 is
    // under the minimum of 64.
    EXPECT_EQ(resolve_render_dimensions(p, e), (std::pair{832, 0}));
    p.width = 1080;
    p.height = 9000;
    // The project width 1080 now overrides 832. Its height of 9000 is too large, so the event's
    // height is tried, and 32 is still rejected.
    EXPECT_EQ(resolve_render_dimensions(p, e), (std::pair{1080, 0}));
    e.height = 480;
    EXPECT_EQ(resolve_render_dimensions(p, e), (std::pair{1080, 480}));

    EXPECT_EQ(scenario_setting_errors(ScenarioProject{}),
              (QStringList{u"Width: Dimension must be between 64 and 8192."_s,
                           u"Height: Dimension must be between 64 and 8192."_s}));
    // 1084 is 135.5 times 8, so the suggestion is rounded down to 1080. For 120 frames the
    // neighbours of the form 4n + 1 are 117 and 121, and 121 is nearer. The height of 768 is valid
    // and adds no message.
    ScenarioProject bad;
    bad.width = 1084;
    bad.height = 768;
    bad.frame_count = 120;
    bad.fps = 0;
    const ScenarioProject before = bad;
    EXPECT_EQ(scenario_setting_errors(bad),
              (QStringList{u"Width: 1084 is not divisible by 8. Use 1080 to avoid increasing memory use."_s,
                           u"Frames: WAN 2.2 length must follow 4n + 1. Nearest supported value: 121."_s,
                           u"FPS must be between 1 and 120."_s}));
    // The check reports suggested values but must not apply them to the project.
    EXPECT_EQ(bad, before);
    bad.width = 1080;
    bad.frame_count = 121;
    bad.fps = 120;
    EXPECT_TRUE(scenario_setting_errors(bad).isEmpty());
}

TEST(ScenarioDocument, IntegerConversion)
{
    // Numbers are cut toward zero, so -7.9 gives -7. Text may have outer spaces and a sign but
    // must otherwise be a whole number, so the text 4.5 is refused although the number 7.9 is
    // accepted. The largest unsigned 64-bit value is clamped to LLONG_MAX; a plain cast would turn
    // it into -1.
    const std::pair<const char *, std::optional<long long>> rows[] = {
        {"12", 12},
        {"-7.9", -7},
        {"7.9", 7},
        {"\" 42 \"", 42},
        {"\"-3\"", -3},
        {"\"+8\"", 8},
        {"true", 1},
        {"false", 0},
        {"\"4.5\"", {}},
        {"\"\"", {}},
        {"\"1e3\"", {}},
        {"\"12a\"", {}},
        {"null", {}},
        {"[]", {}},
        {"{}", {}},
        {"\"-\"", {}},
        {"18446744073709551615", LLONG_MAX},
    };
    for (const auto &[text, expected] : rows)
        EXPECT_EQ(json_to_integer(parse(text)), expected) << text;
    // Dimensions add the range 64 to 8192, both ends included, and report anything outside it as
    // 0, the value for an unset size.
    EXPECT_EQ(json_to_dimension(parse("\"832\"")), 832);
    EXPECT_EQ(json_to_dimension(parse("63")), 0);
    EXPECT_EQ(json_to_dimension(parse("8192")), 8192);
    EXPECT_EQ(json_to_dimension(parse("8193")), 0);
}
