/*
 * Builds buttons, captions, labels, a path field, a log view and short notices out of Qt widgets,
 * and puts file dialogs and yes/no questions behind functions that can be answered from code. An
 * icon goes from a button's text to a name, from the name to a file, and from the file to a shared
 * QIcon that reads its pixels only when painted. Dialogs and questions record what was asked, then
 * use a prepared answer once or open the real window. The word-wrapped label caches its sizes and
 * compares its properties before each use of them. The icon table and prepared answers are
 * unlocked globals, so all of this belongs on the GUI thread.
 */
#include "quorrin/gui/widgets/widgets.h"

#include "quorrin/engine/core/resources.h"
#include "quorrin/engine/image/image_io.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetricsF>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHash>
#include <QIconEngine>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>
#include <QTextOption>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

using namespace Qt::StringLiterals;

namespace quorrin {

namespace {

// A null entry is an unused slot and is skipped. The two kinds of match differ: substrings ignore
// case, whole texts must be equal character for character.
struct GuessRule {
    std::array<const char *, 2> contains; // substrings, either one matches
    std::array<const char *, 2> exactly;  // whole texts, either one matches
    const char *icon;
};

// First matching rule wins; the order is what makes "Reset crop" revert and "Show original" not crop.
constexpr std::array<GuessRule, 12> GUESS_RULES{{
    {{"browse", nullptr}, {nullptr, nullptr}, "browse"},
    {{"load", nullptr}, {nullptr, nullptr}, "play"},
    {{"process", "duplicate"}, {nullptr, nullptr}, "play"},
    {{"stop", nullptr}, {nullptr, nullptr}, "stop"},
    {{"revert", "reset"}, {nullptr, nullptr}, "revert"},
    {{"trim", nullptr}, {nullptr, nullptr}, "trim"},
    {{"export", nullptr}, {nullptr, nullptr}, "export"},
    {{"crop", nullptr}, {nullptr, nullptr}, "crop"},
    {{"show original", nullptr}, {nullptr, nullptr}, "image_effect"},
    {{"previous", nullptr}, {"<", "<<"}, "previous"},
    {{"next", nullptr}, {">", ">>"}, "next"},
    {{"test", "effect"}, {nullptr, nullptr}, "image_effect"},
}};

// An icon read from its file the first time it is painted or asked for a pixmap, not when it is set
// on a button: most buttons of a window (every page not shown yet) are never painted at start.
// Everything is answered by the icon made from the file, so modes (disabled) look as they always do.
class DeferredIconEngine final : public QIconEngine {
public:
    explicit DeferredIconEngine(QString file) : m_file(std::move(file)) {}

    // Each call goes through loaded(), so whichever comes first, a paint or a size query, reads
    // the file.
    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State state) override
    {
        loaded().paint(painter, rect, Qt::AlignCenter, mode, state);
    }
    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        return loaded().pixmap(size, mode, state);
    }
    QPixmap scaledPixmap(const QSize &size, QIcon::Mode mode, QIcon::State state, qreal scale) override
    {
        return loaded().pixmap(size, scale, mode, state);
    }
    QSize actualSize(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        return loaded().actualSize(size, mode, state);
    }
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override
    {
        return loaded().availableSizes(mode, state);
    }
    // Answered without reading the file. A button with such an icon therefore counts as having
    // one, even before its first paint, and show_stopping relies on that for its padding.
    bool isNull() override { return false; }
    QString key() const override { return u"DeferredIconEngine"_s; }
    // The copy takes the file name and whatever is loaded so far; a copy made before the first
    // read reads the file for itself.
    QIconEngine *clone() const override { return new DeferredIconEngine(*this); }

private:
    const QIcon &loaded()
    {
        // The flag, not m_icon.isNull(), decides whether to read: an image that cannot be read
        // leaves a null icon, and testing that would go back to the disk at every paint.
        if (!m_loaded) {
            m_icon = QIcon(QPixmap::fromImage(read_image_by_extension(m_file)));
            m_loaded = true;
        }
        return m_icon;
    }

    QString m_file;
    QIcon m_icon;
    bool m_loaded = false;
};

// One icon per file for the application (icons are implicitly shared), read on first paint. Emptied
// when the application object goes, so that no pixmap outlives it.
QHash<QString, QIcon> *g_icons = nullptr;

// Returns the shared icon of a file, adding it on first request. The name is the key as given, and
// callers pass only names that icon_file found to exist.
QIcon load_icon(const QString &file)
{
    if (!g_icons) {
        g_icons = new QHash<QString, QIcon>;
        // The pointer is nulled as well as deleted, so a call under a later application object in
        // the same process makes a new table and registers its cleanup again.
        qAddPostRoutine([] {
            delete g_icons;
            g_icons = nullptr;
        });
    }
    auto it = g_icons->find(file);
    if (it == g_icons->end())
        it = g_icons->insert(file, QIcon(new DeferredIconEngine(file)));
    return *it;
}

// Optional because an empty string is a real answer, the one a cancelled dialog gives; only
// nullopt means that the dialog has to open.
std::optional<QString> g_next_dialog_answer;
std::optional<FileDialog::Request> g_last_dialog_request;

// The one way to a file dialog. The request is recorded before anything else, so it can be read
// back whether the answer was prepared or came from the user.
QString answer_dialog(const FileDialog::Request &request, QWidget *parent)
{
    g_last_dialog_request = request;
    if (g_next_dialog_answer) {
        const QString answer = *g_next_dialog_answer;
        // Cleared before returning, so one prepared answer serves one dialog and the next call
        // opens a real one.
        g_next_dialog_answer.reset();
        return answer;
    }
    switch (request.kind) {
    case FileDialog::Kind::ExistingDirectory:
        return QFileDialog::getExistingDirectory(parent, request.caption, request.dir);
    case FileDialog::Kind::OpenFile:
        return QFileDialog::getOpenFileName(parent, request.caption, request.dir, request.filter);
    case FileDialog::Kind::SaveFile:
        return QFileDialog::getSaveFileName(parent, request.caption, request.dir, request.filter);
    }
    return {};
}

// Optional for the same reason as the dialog answer: false is an answer, nullopt is none.
std::optional<bool> g_next_question_answer;
std::optional<Question::Asked> g_last_question;

} // namespace

// Walks the rules in order and tries a rule's substrings before its whole texts. "Load next" gives
// "play" because the "load" rule stands before the "next" rule; ">" gives "next", but "Go >"
// matches nothing and gives an empty name.
QString guess_icon_name(const QString &text)
{
    for (const GuessRule &rule : GUESS_RULES) {
        for (const char *part : rule.contains) {
            if (part && text.contains(QLatin1StringView(part), Qt::CaseInsensitive))
                return QLatin1StringView(rule.icon);
        }
        for (const char *whole : rule.exactly) {
            if (whole && text == QLatin1StringView(whole))
                return QLatin1StringView(rule.icon);
        }
    }
    return {};
}

// An empty result stands for both an empty name and a missing file, so callers need a single test
// before they set an icon.
QString icon_file(const QString &icon_name)
{
    if (icon_name.isEmpty())
        return {};
    const QString file = ResourceLocator().icon_25px(icon_name + u".png"_s);
    return QFileInfo(file).isFile() ? file : QString();
}

// No icon_name means guess from the text; an empty one means no icon, because icon_file finds
// nothing for it. The guess sees the text before apply_button_icon pads it, which the whole-text
// rules such as "<" need.
QPushButton *make_button(const QString &text, const std::optional<QString> &icon_name, QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    button->setCursor(Qt::PointingHandCursor);
    apply_button_icon(button, icon_name ? *icon_name : guess_icon_name(text));
    return button;
}

// Returns false and leaves the button as it was, an earlier icon included, when there is no button
// or no file for the name.
bool apply_button_icon(QAbstractButton *button, const QString &icon_name)
{
    const QString file = icon_file(icon_name);
    if (!button || file.isEmpty())
        return false;
    button->setIcon(load_icon(file));
    button->setIconSize(QSize(BUTTON_ICON_SIZE, BUTTON_ICON_SIZE));
    const QString padding = QLatin1StringView(ICON_TEXT_PADDING);
    // The test keeps a second call, for instance to change the icon, from padding the text twice.
    if (!button->text().startsWith(padding))
        button->setText(padding + button->text());
    return true;
}

QPushButton *make_icon_button(const QString &icon_name, const QString &tooltip, int size, QWidget *parent)
{
    auto *button = new QPushButton(parent);
    button->setObjectName(u"IconButton"_s);
    button->setCursor(Qt::PointingHandCursor);
    button->setFixedSize(size, size);
    // A widget's own style sheet wins over one set on the application, so no wider padding can
    // squeeze the icon in a button of fixed size.
    button->setStyleSheet(u"padding: 0px;"_s);
    QIcon icon;
    // The icon file comes first; "up" and "down" fall back to the style's arrows. Any other name
    // without a file leaves the button blank, with only its tooltip to explain it.
    if (const QString file = icon_file(icon_name); !file.isEmpty())
        icon = load_icon(file);
    else if (icon_name == u"up"_s)
        icon = button->style()->standardIcon(QStyle::SP_ArrowUp);
    else if (icon_name == u"down"_s)
        icon = button->style()->standardIcon(QStyle::SP_ArrowDown);
    if (!icon.isNull()) {
        button->setIcon(icon);
        button->setIconSize(QSize(BUTTON_ICON_SIZE, BUTTON_ICON_SIZE));
    }
    if (!tooltip.isEmpty())
        button->setToolTip(tooltip);
    return button;
}

// Unlike make_button, this guesses no icon and adds no padding to the text; an empty or unknown
// icon_name gives a text-only button.
QPushButton *make_thin_button(const QString &text, const QString &icon_name, QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    button->setObjectName(u"ThinButton"_s);
    button->setCursor(Qt::PointingHandCursor);
    button->setFixedHeight(26);
    button->setStyleSheet(u"padding: 0px 4px;"_s);
    if (const QString file = icon_file(icon_name); !file.isEmpty()) {
        button->setIcon(load_icon(file));
        button->setIconSize(QSize(18, 18));
    }
    return button;
}

// field must not be null. The caption becomes a child of the parent field has at this moment;
// without one it stays parentless until a layout installed on a widget adopts it.
QLabel *make_field_label(const QString &text, QWidget *field, const QString &tooltip)
{
    auto *label = new QLabel(text, field->parentWidget());
    label->setToolTip(tooltip);
    field->setToolTip(tooltip);
    // With a buddy, an "&" in the caption text marks a shortcut key that moves the focus to the
    // field.
    label->setBuddy(field);
    return label;
}

// The grid has no parent, so the caller has to install it on a widget or add it to another layout.
// The vertical spacing is the gap between a caption and the field below it.
QGridLayout *make_pair_grid()
{
    auto *grid = new QGridLayout;
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(UI_SPACING);
    grid->setVerticalSpacing(LABEL_FIELD_SPACING);
    return grid;
}

// Captions go to row 0 and fields to row 1, so each column holds one pair, and two calls with the
// same column would put their widgets in the same cells.
QLabel *add_labelled(QGridLayout *grid, int column, const QString &label, QWidget *field, const QString &tooltip)
{
    QLabel *caption = make_field_label(label, field, tooltip);
    grid->addWidget(caption, 0, column);
    grid->addWidget(field, 1, column);
    return caption;
}

QBoxLayout *labelled_row(const QString &label, QWidget *field, const QString &tooltip)
{
    auto *row = new QHBoxLayout;
    row->setSpacing(LABEL_FIELD_SPACING);
    row->addWidget(make_field_label(label, field, tooltip));
    row->addWidget(field);
    return row;
}

WrappedLabel::WrappedLabel(const QString &text, QWidget *parent) : QLabel(text, parent)
{
    setWordWrap(true);
}

// Collects the properties that sizes depend on. QLabel's setters for them are not virtual and
// cannot be intercepted, so refresh compares values instead.
WrappedLabel::Basis WrappedLabel::basis() const
{
    return {.text = text(),
            .margin = margin(),
            .indent = indent(),
            .word_wrap = wordWrap(),
            .contents = contentsMargins(),
            .minimum = minimumSize(),
            .maximum_width = maximumWidth()};
}

// Has to run before any cached size is used. A changed text also drops the text layout, which was
// built from it; a changed margin or minimum only drops the sizes, since the layout can be wrapped
// again at another width.
void WrappedLabel::refresh() const
{
    if (Basis now = basis(); !(now == m_basis)) {
        if (now.text != m_basis.text)
            m_layout.reset();
        m_basis = std::move(now);
        m_hints.reset();
        m_heights.fill({});
    }
}

// True only where size_for_width follows the same arithmetic as QLabel; otherwise callers hand
// over to QLabel. Rich or selectable text is laid out in another way, a buddy gives "&" a meaning,
// and a frame adds an indent when indent() is negative. Reads m_basis.text, so refresh must come
// first.
bool WrappedLabel::measures_itself() const
{
    const QString &shown = m_basis.text;
    const bool plain = textFormat() == Qt::PlainText || (textFormat() == Qt::AutoText && !Qt::mightBeRichText(shown));
    const bool selectable = textInteractionFlags() & (Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    const bool simple_text =
        !shown.isEmpty() && !shown.contains(u'\n') && !shown.contains(u'\r') && !shown.contains(u'\t');
    return wordWrap() && plain && !selectable && simple_text && !buddy() && indent() < 0 && frameWidth() == 0 &&
           pixmap().isNull();
}

QSize WrappedLabel::text_size(int line_width) const
{
    // As QFontMetrics::boundingRect lays text out: lines of line_width, each put on a whole pixel
    // after the font's leading, the widest line's natural width; rounded up to whole pixels.
    if (!m_layout) {
        m_layout = std::make_unique<QTextLayout>(m_basis.text, font());
        QTextOption option;
        option.setWrapMode(QTextOption::WordWrap);
        option.setTextDirection(QGuiApplication::layoutDirection());
        m_layout->setTextOption(option);
    }
    const qreal leading = QFontMetricsF(font()).leading();
    qreal height = -leading;
    qreal width = 0;
    m_layout->beginLayout();
    for (QTextLine line = m_layout->createLine(); line.isValid(); line = m_layout->createLine()) {
        // Other widths can arrive negative once margins are taken off, hence the floor of 0. At 0
        // each line still takes one word, since WordWrap does not break inside words, so the width
        // becomes that of the longest word.
        line.setLineWidth(std::max<qreal>(0, line_width));
        height = std::ceil(height + leading);
        line.setPosition(QPointF(0, height));
        height += line.ascent() + line.descent();
        width = std::max(width, line.naturalTextWidth());
    }
    m_layout->endLayout();
    return QRectF(0, 0, width, height).toAlignedRect().size();
}

// A negative width asks for the preferred size. With an average character of 6, a line spacing of
// 15 and no margins or limits, the first try is 480 wide. A 300 px line exceeds 240 and is wrapped
// at 240; a 200 px line passes that test but exceeds 120 and is wrapped at 120; a 100 px line
// stays as it is.
QSize WrappedLabel::size_for_width(int width) const
{
    // QLabel's arithmetic for a plain text label without indent: a preferred width of 80 average
    // characters, narrowed to a half and a quarter while the text stays short.
    if (minimumWidth() > 0)
        width = std::max(width, minimumWidth());
    const QMargins contents = contentsMargins();
    const int extra = 2 * margin();
    const QFontMetrics metrics = fontMetrics();
    // Tested after the minimum width was applied: a minimum of 200 turns -1 into 200, so the label
    // is laid out at 200 and the narrowing steps are skipped.
    const bool try_width = width < 0;
    if (try_width)
        width = std::min(metrics.averageCharWidth() * 80, maximumSize().width());
    width -= extra + contents.left() + contents.right();
    QSize text = text_size(width);
    if (try_width && text.height() < 4 * metrics.lineSpacing() && text.width() > width / 2)
        text = text_size(width / 2);
    if (try_width && text.height() < 2 * metrics.lineSpacing() && text.width() > width / 4)
        text = text_size(width / 4);
    // Puts back the margins that were taken off the width before the text was measured, so the
    // result is the size of the whole widget.
    const QSize whole(text.width() + extra + contents.left() + contents.right(),
                      text.height() + extra + contents.top() + contents.bottom());
    return whole.expandedTo(minimumSize());
}

// minimumSizeHint computes both hints together and stores them in m_hints; it is called here for
// that effect and its own result is ignored.
QSize WrappedLabel::sizeHint() const
{
    refresh();
    if (!measures_itself())
        return QLabel::sizeHint();
    (void)minimumSizeHint();
    return m_hints->first;
}

QSize WrappedLabel::minimumSizeHint() const
{
    refresh();
    if (!measures_itself())
        return QLabel::minimumSizeHint();
    if (!m_hints) {
        ensurePolished(); // the style sheet's font first, as QLabel does
        // Polishing can change margins and minimum sizes through the style sheet, so the
        // properties are compared again before anything is measured.
        refresh();
        const QSize hint = size_for_width(-1);
        // One line high, as narrow as the longest word; never taller than the preferred size.
        QSize minimum(size_for_width(0).width(), size_for_width(QWIDGETSIZE_MAX).height());
        minimum.setHeight(std::min(minimum.height(), hint.height()));
        m_hints = std::pair{hint, minimum};
    }
    return m_hints->second;
}

// Layouts ask for the same few widths again and again, so the latest results are kept, newest
// first. sizeHint does not use this table.
int WrappedLabel::heightForWidth(int width) const
{
    refresh();
    if (!measures_itself())
        return QLabel::heightForWidth(width);
    for (const Measured &known : m_heights) {
        // A negative width is a request for the preferred size, not a real width, and is always
        // computed.
        if (known.width == width && width >= 0)
            return known.height;
    }
    const int height = size_for_width(width).height();
    // Shifts the entries back by one to free the front: a, b, c becomes a, a, b, and the new
    // result then replaces the first a. The oldest entry is lost.
    std::move_backward(m_heights.begin(), m_heights.end() - 1, m_heights.end());
    m_heights.front() = {width, height};
    return height;
}

// Covers what basis does not hold: the font, the style and the text direction, which the kept
// layout took over when it was built. The caches go before QLabel handles the event, so a size
// requested during that handling is measured afresh.
bool WrappedLabel::event(QEvent *event)
{
    switch (event->type()) {
    case QEvent::FontChange:
    case QEvent::StyleChange:
    case QEvent::ContentsRectChange:
    case QEvent::LayoutDirectionChange:
        m_layout.reset();
        m_hints.reset();
        m_heights.fill({});
        break;
    default:
        break;
    }
    return QLabel::event(event);
}

// Returns at once, without blocking. The dialog deletes itself when it closes, so a caller that
// keeps the pointer beyond that needs a QPointer.
QDialog *show_timed_message(QWidget *parent, const QString &message, int duration_ms)
{
    auto *dialog = new QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    dialog->setModal(false);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setObjectName(u"TimedMessage"_s);
    dialog->setStyleSheet(u"QDialog { background: #101827; border: 2px solid #7a4dff; border-radius: 12px; }"
                          u"QLabel { color: #ffffff; font-size: 21px; font-weight: 700; background: transparent; }"_s);
    auto *layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(28, 22, 28, 22);
    auto *label = new QLabel(message, dialog);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    label->setMinimumWidth(460);
    layout->addWidget(label);
    // The size has to be settled before the centring below, which uses the dialog's width and
    // height.
    dialog->adjustSize();

    // Centred over the window the caller lives in (a tab page passes itself; its frame is the
    // window's). Without a parent, over the primary screen.
    QRect frame;
    if (parent)
        frame = parent->window()->frameGeometry();
    else if (const QScreen *screen = QGuiApplication::primaryScreen())
        frame = screen->availableGeometry();
    // For a window at x 100 that is 800 wide the centre is 499, so a dialog 516 wide goes to x 499
    // - 258 = 241.
    const QPoint centre = frame.center();
    dialog->move(centre.x() - dialog->width() / 2, centre.y() - dialog->height() / 2);
    dialog->show();
    // With the dialog as the timer's context, closing it early cancels the pending call instead of
    // leaving it to reach a deleted object.
    QTimer::singleShot(duration_ms, dialog, &QDialog::close);
    return dialog;
}

// Like the two functions below, returns an empty string when the user cancels. A folder request
// carries an empty filter.
QString FileDialog::get_existing_directory(QWidget *parent, const QString &caption, const QString &dir)
{
    return answer_dialog({Kind::ExistingDirectory, caption, dir, {}}, parent);
}

QString FileDialog::get_open_file_name(QWidget *parent, const QString &caption, const QString &dir,
                                       const QString &filter)
{
    return answer_dialog({Kind::OpenFile, caption, dir, filter}, parent);
}

QString FileDialog::get_save_file_name(QWidget *parent, const QString &caption, const QString &dir,
                                       const QString &filter)
{
    return answer_dialog({Kind::SaveFile, caption, dir, filter}, parent);
}

// Serves the next dialog of any kind, once; a second call before that replaces the first answer.
void FileDialog::set_next_answer(const QString &answer)
{
    g_next_dialog_answer = answer;
}
std::optional<FileDialog::Request> FileDialog::last_request()
{
    return g_last_dialog_request;
}

void FileDialog::reset_for_testing()
{
    g_next_dialog_answer.reset();
    g_last_dialog_request.reset();
}

// Any outcome other than Yes, closing the box included, counts as no, and No is the preselected
// button, so a stray Enter confirms nothing.
bool Question::ask_yes_no(QWidget *parent, const QString &title, const QString &text)
{
    g_last_question = Asked{title, text};
    if (g_next_question_answer) {
        const bool answer = *g_next_question_answer;
        g_next_question_answer.reset();
        return answer;
    }
    return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
           QMessageBox::Yes;
}

void Question::set_next_answer(bool yes)
{
    g_next_question_answer = yes;
}

// The last question stays available until another is asked or reset_for_testing clears it; nullopt
// means that none was asked.
std::optional<Question::Asked> Question::last_asked()
{
    return g_last_question;
}

void Question::reset_for_testing()
{
    g_next_question_answer.reset();
    g_last_question.reset();
}

PathPicker::PathPicker(const QString &label, Mode mode, QWidget *parent)
    : QWidget(parent), m_mode(mode), m_label(new QLabel(label, this)), m_edit(new QLineEdit(this)),
      m_button(make_button(u"Browse..."_s, u"browse"_s, this))
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(UI_SPACING);
    layout->addWidget(m_label);
    layout->addWidget(m_edit, 1);
    layout->addWidget(m_button);
    connect(m_button, &QPushButton::clicked, this, &PathPicker::browse);
}

// Trims blanks, then drops every double quote at either end, as around a pasted path. Blanks
// inside the quotes stay. For a text of just two quotes, start reaches 2, which is also end, so
// the second loop does not run and the result is empty.
QString PathPicker::text() const
{
    QString value = m_edit->text().trimmed();
    qsizetype start = 0;
    qsizetype end = value.size();
    while (start < end && value.at(start) == u'"')
        ++start;
    while (end > start && value.at(end - 1) == u'"')
        --end;
    return value.mid(start, end - start);
}

// Stores the text as given; quotes and outer blanks are removed on reading, in text().
void PathPicker::setText(const QString &value)
{
    m_edit->setText(value);
}

// The label, field and button cover the picker, so each gets the tip too. QWidget::setToolTip is
// not virtual: a call through a QWidget pointer sets the tip of the outer widget alone.
void PathPicker::setToolTip(const QString &text)
{
    QWidget::setToolTip(text);
    m_label->setToolTip(text);
    m_edit->setToolTip(text);
    m_button->setToolTip(text);
}

// Starts from the cleaned path if it exists, be it a file or a folder, otherwise from the home
// folder, so a half-typed path never reaches the dialog.
QString PathPicker::browse_start() const
{
    const QString current = text();
    if (!current.isEmpty() && QFileInfo::exists(current))
        return current;
    return QDir::homePath();
}

void PathPicker::browse()
{
    const QString start = browse_start();
    const QString chosen = m_mode == Mode::Folder ? FileDialog::get_existing_directory(this, u"Select folder"_s, start)
                                                  : FileDialog::get_open_file_name(this, u"Select file"_s, start);
    // An empty result means the dialog was cancelled and keeps the old path. setText makes the
    // field send textChanged but not textEdited, which is reserved for typing.
    if (!chosen.isEmpty())
        m_edit->setText(chosen);
}

LogPanel::LogPanel(QWidget *parent) : QTextEdit(parent)
{
    // Read-only stops the user's typing only; append_line still writes through a cursor on the
    // document.
    setReadOnly(true);
    setMinimumHeight(140);
}

void LogPanel::append_line(const QString &text)
{
    // Inserted as plain text: log lines carry file names and tool output, where "<" is not markup.
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    // An empty document already has one empty block, so a new block before the first line would
    // leave a blank line on top.
    if (!document()->isEmpty())
        cursor.insertBlock();
    cursor.insertText(text);
    // Read after the insertion, when the maximum includes the new line. The view jumps to the end
    // even if the user had scrolled up.
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

// Returns a null pixmap when the file cannot be loaded. Small images are enlarged too; a 400 x 300
// image fitted into 200 x 200 becomes 200 x 150.
QPixmap load_pixmap_fit(const QString &path, int width, int height)
{
    QPixmap pixmap;
    if (!pixmap.load(path))
        return {};
    return pixmap.scaled(width, height, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

// Only changes the look and blocks further clicks. The old text is not kept, so the caller has to
// set it again and re-enable the button when the work ends.
void show_stopping(QAbstractButton *button)
{
    if (!button)
        return;
    const QString text = QString::fromUtf16(STOPPING_TEXT);
    // setText replaces the padding along with the old text, so a button with an icon gets it
    // again.
    button->setText(button->icon().isNull() ? text : QLatin1StringView(ICON_TEXT_PADDING) + text);
    button->setEnabled(false);
}

// The largest accepted value, 999999999, is below the int limit of 2147483647. An empty field,
// blanks alone and, with allow_negative, a lone "-" are accepted too, so code that reads the field
// must handle a text without digits. The validator limits typing, not setText.
void set_whole_number_field(QLineEdit *edit, bool allow_negative)
{
    if (!edit)
        return;
    // At most nine digits, so that every accepted text fits an int.
    const QRegularExpression pattern(allow_negative ? uR"(\s*-?\d{0,9}\s*)"_s : uR"(\s*\d{0,9}\s*)"_s);
    edit->setValidator(new QRegularExpressionValidator(pattern, edit));
}

// Either target may be null. The status shows just the latest problem, while the log keeps each
// one as a line of its own.
void show_refusal(QLabel *status, LogPanel *log, const QString &problem)
{
    if (status)
        status->setText(problem);
    if (log)
        log->append_line(u"ERROR: "_s + problem);
}

} // namespace quorrin
