// Build-time generator of the installation's artwork:
//   qrn_asset_gen icons <svg folder> <output folder> <size>   renders every <name>.svg to <name>.png
//   qrn_asset_gen splash <output folder>                       paints the two splash images
// The icons are drawn as SVG sources in assets/icons; the splash images are painted here so that
// their gradients and glows need no image editor. Nothing here ships except the PNG files it writes.

#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QRandomGenerator>

#ifdef QRN_HAVE_SVG
#include <QSvgRenderer>
#endif

#include <cmath>
#include <cstdio>

using namespace Qt::StringLiterals;

namespace {

const QColor FLASH_GREEN(0x39, 0xff, 0x88);
const QColor MEDIUM_PURPLE(0x7a, 0x4d, 0xff);
const QColor DARK_BLUE_2(0x0b, 0x2a, 0x58);

// Takes the colour by value, so the shared constants stay opaque; alpha runs from 0 (invisible) to
// 255.
QColor with_alpha(QColor colour, int alpha)
{
    colour.setAlpha(alpha);
    return colour;
}

// Writes PNG whatever the suffix of path says. A failure is reported here, so callers only turn
// false into exit code 1.
bool save(const QImage &image, const QString &path)
{
    if (!image.save(path, "PNG")) {
        std::fprintf(stderr, "qrn_asset_gen: cannot write %s\n", qPrintable(path));
        return false;
    }
    return true;
}

// Returns the process exit code. The first bad or unwritable icon ends the run, leaving the PNGs
// already written in place; a folder without SVGs counts as success.
int render_icons(const QString &svg_dir, const QString &out_dir, int size)
{
#ifdef QRN_HAVE_SVG
    QDir().mkpath(out_dir);
    const QFileInfoList sources = QDir(svg_dir).entryInfoList({u"*.svg"_s}, QDir::Files, QDir::Name);
    for (const QFileInfo &source : sources) {
        QSvgRenderer renderer(source.absoluteFilePath());
        if (!renderer.isValid()) {
            std::fprintf(stderr, "qrn_asset_gen: invalid SVG %s\n", qPrintable(source.filePath()));
            return 1;
        }
        QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
        // A new QImage holds uninitialised memory, so pixels the drawing leaves alone would
        // otherwise be noise.
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter, QRectF(0, 0, size, size));
        // The painter must let go of the image before it is converted and saved below.
        painter.end();
        // Painting uses premultiplied alpha, while PNG stores straight alpha. completeBaseName
        // drops only the last suffix: a.b.svg becomes a.b.png.
        if (!save(image.convertToFormat(QImage::Format_ARGB32), out_dir + u'/' + source.completeBaseName() + u".png"_s))
            return 1;
    }
    return 0;
#else
    Q_UNUSED(svg_dir);
    Q_UNUSED(out_dir);
    Q_UNUSED(size);
    std::fprintf(stderr, "qrn_asset_gen: built without Qt SVG; icons not rendered\n");
    // Success on purpose: a build without Qt SVG goes on, just without icons.
    return 0;
#endif
}

// The shared backdrop: deep blue glow, a perspective grid on the floor, flowing light ribbons and a
// vignette. calm_centre darkens the middle for text drawn on top later (the launcher's own labels).
void paint_backdrop(QPainter &p, const QSize &size, bool calm_centre)
{
    // Lengths below are mostly fractions of the width or height, so both splash sizes get the same
    // composition. Layers go from back to front, and each one tints what is already there.
    const double w = size.width();
    const double h = size.height();
    p.setRenderHint(QPainter::Antialiasing);

    // Opaque and over the full area: the target images start uninitialised, so this fill has to
    // come first.
    QLinearGradient base(0, 0, 0, h);
    base.setColorAt(0.0, QColor(0x04, 0x07, 0x10));
    base.setColorAt(0.55, QColor(0x06, 0x0d, 0x1f));
    base.setColorAt(1.0, QColor(0x03, 0x05, 0x0a));
    p.fillRect(QRectF(0, 0, w, h), base);

    // Beyond its radius a gradient keeps its last colour, here fully transparent, so filling the
    // whole picture tints only the circle.
    auto glow = [&](QPointF centre, double radius, QColor colour) {
        QRadialGradient g(centre, radius);
        g.setColorAt(0.0, colour);
        g.setColorAt(1.0, with_alpha(colour, 0));
        p.fillRect(QRectF(0, 0, w, h), g);
    };
    glow({w * 0.5, h * 0.5}, w * 0.55, with_alpha(DARK_BLUE_2, 210));
    glow({w * 0.8, h * 0.18}, w * 0.38, with_alpha(MEDIUM_PURPLE, 70));
    glow({w * 0.16, h * 0.86}, w * 0.34, with_alpha(FLASH_GREEN, 26));

    // Perspective floor: lines from a vanishing point on the horizon, rows closing in towards it.
    const double horizon = h * 0.70;
    const QPointF vanish(w * 0.5, horizon);
    // The pen takes its colour from this vertical gradient, so the lines vanish at the horizon,
    // where they would otherwise meet in a bright knot.
    QLinearGradient fade(0, horizon, 0, h);
    fade.setColorAt(0.0, with_alpha(MEDIUM_PURPLE, 0));
    fade.setColorAt(1.0, with_alpha(MEDIUM_PURPLE, 120));
    // Never thinner than one pixel: 1920 wide gives about 1.4, 1280 would give 0.9 and is raised
    // to 1.
    QPen grid(QBrush(fade), std::max(1.0, w / 1400.0));
    p.setPen(grid);
    // The outer lines end almost two widths from the centre, far outside the picture, so that the
    // floor is also covered at the sides near the horizon.
    for (int i = -26; i <= 26; ++i)
        p.drawLine(vanish, QPointF(w * 0.5 + i * w * 0.075, h * 1.02));
    // Squaring t bunches the rows at the horizon. With a height of 1080 the floor is 324 pixels
    // deep: row 1 lies under 2 pixels below the horizon, row 7 at 81 and row 14 on the bottom
    // edge.
    for (int row = 1; row <= 14; ++row) {
        const double t = row / 14.0;
        const double y = horizon + (h - horizon) * t * t;
        p.drawLine(QPointF(0, y), QPointF(w, y));
    }

    // Flowing ribbons: bundles of sine strands from green to purple, each drawn twice for a glow.
    auto ribbon = [&](double centre_y, double amplitude, double phase, double wavelength, int strands, int alpha) {
        QLinearGradient across(0, 0, w, 0);
        across.setColorAt(0.0, with_alpha(FLASH_GREEN, 0));
        across.setColorAt(0.25, with_alpha(FLASH_GREEN, alpha));
        across.setColorAt(0.7, with_alpha(MEDIUM_PURPLE, alpha));
        across.setColorAt(1.0, with_alpha(MEDIUM_PURPLE, 0));
        for (int s = 0; s < strands; ++s) {
            QPainterPath path;
            // Spreads the strands around centre_y: 16 strands give factors from -8 to 7, at 1080
            // high about 6.5 pixels apart.
            const double offset = (s - strands / 2.0) * h * 0.006;
            // Each strand runs slightly ahead of the previous one, so the bundle twists instead of
            // staying parallel.
            const double shift = phase + s * 0.09;
            for (int x = 0; x <= int(w); x += 6) {
                // The last factor swells the wave from 0.55 of its amplitude at the edges to full
                // height in the middle.
                const double y =
                    centre_y + offset +
                    amplitude * std::sin(x / wavelength * 2 * M_PI + shift) * (0.55 + 0.45 * std::sin(x / w * M_PI));
                if (x == 0)
                    path.moveTo(x, y);
                else
                    path.lineTo(x, y);
            }
            p.setBrush(Qt::NoBrush);
            // The wide, faint stroke goes first and forms the halo under the thin one. Opacity
            // multiplies the gradient's alpha: 150 becomes 18.
            p.setPen(QPen(QBrush(across), h * 0.008, Qt::SolidLine, Qt::RoundCap));
            p.setOpacity(0.12);
            p.drawPath(path);
            p.setPen(QPen(QBrush(across), std::max(1.0, h * 0.0016), Qt::SolidLine, Qt::RoundCap));
            // Also leaves the painter at full opacity for the particles and the vignette that
            // follow.
            p.setOpacity(1.0);
            p.drawPath(path);
        }
    };
    ribbon(h * 0.70, h * 0.06, 0.0, w * 0.62, 16, 150);
    ribbon(h * 0.735, h * 0.04, 2.1, w * 0.45, 10, 90);

    // Sparse particles above the floor, from a fixed seed so every build paints the same picture.
    QRandomGenerator random(20250131);
    p.setPen(Qt::NoPen);
    for (int i = 0; i < 140; ++i) {
        const double x = random.bounded(w);
        const double y = random.bounded(horizon * 1.05);
        // The radius is 0.6 to 2.2 pixels at 1920 wide. Each particle takes its random numbers in
        // a fixed order; adding or moving a draw changes all later particles.
        const double r = 0.6 + random.bounded(1.6) * (w / 1920.0);
        const bool green = random.bounded(4) == 0;
        p.setBrush(with_alpha(green ? FLASH_GREEN : QColor(0xd8, 0xdc, 0xe6), 40 + random.bounded(110)));
        p.drawEllipse(QPointF(x, y), r, r);
    }

    // Comes after the ribbons and particles so that it dims them too.
    if (calm_centre)
        glow({w * 0.5, h * 0.47}, w * 0.36, QColor(3, 5, 10, 150));

    // Clear up to 0.55 of the radius, then darker. At 1920x1080 that starts 792 pixels from the
    // centre, and the corners, at about 1101, reach an alpha near 91.
    QRadialGradient vignette(QPointF(w * 0.5, h * 0.5), w * 0.75);
    vignette.setColorAt(0.55, QColor(0, 0, 0, 0));
    vignette.setColorAt(1.0, QColor(0, 0, 0, 190));
    p.fillRect(QRectF(0, 0, w, h), vignette);
}

// The families are tried in order, so the look depends on the fonts of the build machine. Sizes
// are in pixels, cut to whole numbers, and so do not depend on the screen resolution.
QFont title_font(double pixel_size, int weight)
{
    QFont font;
    font.setFamilies({u"Segoe UI"_s, u"Liberation Sans"_s, u"DejaVu Sans"_s});
    font.setPixelSize(int(pixel_size));
    font.setWeight(QFont::Weight(weight));
    font.setStyleStrategy(QFont::PreferAntialias);
    return font;
}

// Turns text into an outline that can be stroked and filled with a gradient. Centring uses the
// drawn shape's bounds; vertically only the baseline counts, so descenders do not shift a line.
QPainterPath centred_text(const QString &text, const QFont &font, double centre_x, double baseline)
{
    QPainterPath path;
    path.addText(0, 0, font, text);
    const QRectF bounds = path.boundingRect();
    path.translate(centre_x - bounds.center().x(), baseline);
    return path;
}

// The in-app splash carries the product title; the overlay only darkens it slightly.
void paint_title(QPainter &p, const QSize &size)
{
    const double w = size.width();
    const double h = size.height();
    const double cx = w * 0.5;

    QFont tag = title_font(h * 0.042, 800);
    tag.setLetterSpacing(QFont::PercentageSpacing, 160);
    const QPainterPath qrn = centred_text(u"QRN"_s, tag, cx, h * 0.31);
    p.setPen(Qt::NoPen);
    p.setBrush(FLASH_GREEN);
    p.drawPath(qrn);

    const QPainterPath title = centred_text(u"Quorrin"_s, title_font(h * 0.15, 700), cx, h * 0.47);
    // Six strokes, widest first, build the glow: all overlap next to the letters, fewer further
    // out. The fill is painted afterwards and covers the part inside the letters.
    for (int i = 6; i >= 1; --i) {
        p.setPen(QPen(with_alpha(FLASH_GREEN, 10), h * 0.006 * i, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        p.drawPath(title);
    }
    QLinearGradient fill(0, h * 0.35, 0, h * 0.48);
    fill.setColorAt(0.0, QColor(0xff, 0xff, 0xff));
    fill.setColorAt(1.0, QColor(0xc9, 0xd2, 0xe6));
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawPath(title);

    const double rule_y = h * 0.525;
    QLinearGradient rule(cx - w * 0.16, 0, cx + w * 0.16, 0);
    rule.setColorAt(0.0, with_alpha(FLASH_GREEN, 0));
    rule.setColorAt(0.5, with_alpha(FLASH_GREEN, 220));
    rule.setColorAt(1.0, with_alpha(FLASH_GREEN, 0));
    // The rectangle spans exactly the gradient's range, so both ends fade out.
    p.fillRect(QRectF(cx - w * 0.16, rule_y, w * 0.32, std::max(2.0, h * 0.0025)), rule);

    QFont sub = title_font(h * 0.030, 400);
    sub.setLetterSpacing(QFont::PercentageSpacing, 118);
    p.setBrush(QColor(0xd8, 0xdc, 0xe6));
    p.drawPath(centred_text(u"Image-to-video production toolkit"_s, sub, cx, h * 0.575));
}

// Returns the exit code for both pictures; if the first cannot be saved, the second is not
// written.
int paint_splashes(const QString &out_dir)
{
    QDir().mkpath(out_dir);

    QImage in_app(1920, 1080, QImage::Format_RGB32);
    {
        // The block ends the painter before the image is saved.
        QPainter p(&in_app);
        paint_backdrop(p, in_app.size(), false);
        paint_title(p, in_app.size());
    }
    QImage launcher(1280, 720, QImage::Format_RGB32);
    {
        QPainter p(&launcher);
        paint_backdrop(p, launcher.size(), true);
    }
    const bool ok =
        save(in_app, out_dir + u"/quorrin-splash.png"_s) && save(launcher, out_dir + u"/qrn-launcher-splash.png"_s);
    return ok ? 0 : 1;
}

} // namespace

// Exit codes: 0 for success, 1 for a failed run, 2 for wrong arguments. The argument counts below
// include the program name.
int main(int argc, char **argv)
{
    // Fonts need an application object; no display is needed or wanted at build time.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QStringList args = QGuiApplication::arguments();
    if (args.size() == 5 && args.at(1) == u"icons"_s)
        return render_icons(args.at(2), args.at(3), args.at(4).toInt());
    if (args.size() == 3 && args.at(1) == u"splash"_s)
        return paint_splashes(args.at(2));
    std::fprintf(stderr, "usage: qrn_asset_gen icons <svg folder> <output folder> <size>\n"
                         "       qrn_asset_gen splash <output folder>\n");
    return 2;
}
