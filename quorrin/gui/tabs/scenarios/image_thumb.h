#pragma once

// One image of the Scenarios tab's left column: a framed preview above the file name. A left press
// selects the image, a left double-click adds it to the scenario. The picture arrives later
// (set_image), decoded off the GUI thread.

#include <QFrame>
#include <QImage>
#include <QString>

#include <functional>

class QLabel;

namespace quorrin {

// The border colours come from style_sheet(), which the list holding the thumbnails sets once.
class ImageThumb : public QFrame {
    Q_OBJECT
public:
    using Callback = std::function<void(const QString &image_path)>;

    inline static const QString BORDER_COLOUR = QStringLiteral("#7a4dff");
    inline static const QString HOVER_BORDER_COLOUR = QStringLiteral("#39ff88");
    // The preview's frame: BORDER_COLOUR, HOVER_BORDER_COLOUR while the pointer is over the thumbnail.
    static QString style_sheet();
    static constexpr int PREVIEW_SIZE = 206;
    static constexpr int IMAGE_SIZE = 200;

    ImageThumb(const QString &image_path, Callback on_select, Callback on_double_click, QWidget *parent = nullptr);

    const QString &image_path() const { return m_path; }
    QLabel *preview() const { return m_preview; }
    // Shows the decoded picture (already scaled to fit 200 x 200); a null image shows "No image".
    void set_image(const QImage &image);
    bool has_image() const { return m_has_image; }
    // The preview's current border colour.
    QString border_colour() const { return m_border; }

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    void set_border(const QString &colour);

    QString m_path;
    Callback m_on_select;
    Callback m_on_double_click;
    QLabel *m_preview;
    QString m_border;
    bool m_has_image = false;
};

} // namespace quorrin
