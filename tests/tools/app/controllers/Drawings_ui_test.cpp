#include <QDir>
#include <QImage>
#include <QLabel>
#include <climits>
#include <cstdlib>

#include "tests/tools/app/controllers/UiTest.h"
#include "tools/app/controllers/MPKDrawing.h"
#include "tools/app/controllers/PadDrawing.h"

namespace marovek::app::test {
namespace {

using Colors = std::vector<std::vector<int64_t>>;

class DrawingTest : public UiTest {
 protected:
  // The widget drawn at its own size (or the given width).
  static QImage render(QWidget& w, int width = 0) {
    w.adjustSize();
    if (width) w.resize(width, w.height());
    w.setAttribute(Qt::WA_DontShowOnScreen);
    w.show();
    flush();
    return w.grab().toImage().convertToFormat(QImage::Format_RGB32);
  }
  // The colour at a point of a child, in the image of `top`.
  static QColor at(const QImage& img, QWidget* top, QWidget* child, QPoint p) {
    return img.pixelColor(child->mapTo(top, p));
  }
  // Compares with the reference image kept beside the tests; MAROVEK_UPDATE_REFERENCES=1
  // writes it instead.
  static void reference(const QImage& img, const std::string& name) {
    std::string path = std::string(MAROVEK_SOURCE_DIR) + "/tests/tools/app/controllers/ref/" + name;
    if (getenv("MAROVEK_UPDATE_REFERENCES")) {
      QDir().mkpath(QString::fromStdString(path).section('/', 0, -2));
      ASSERT_TRUE(img.save(QString::fromStdString(path)));
      return;
    }
    QImage ref(QString::fromStdString(path));
    ASSERT_FALSE(ref.isNull()) << path;
    ref = ref.convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(ref.size(), img.size()) << name;
    // Small tolerance: antialiasing and text may move a little between font builds.
    int64_t off = 0;
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x) {
        QColor a = img.pixelColor(x, y), b = ref.pixelColor(x, y);
        int d = std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
                std::abs(a.blue() - b.blue());
        off += d > 48;
      }
    EXPECT_LT(off, img.width() * img.height() / 100) << name << ": " << off << " pixels differ";
  }
};

TEST(LedColor, Table) {
  struct Case {
    PadColor in;
    QColor shown;
    bool lit;
  };
  const QColor unlit = grey(0.14);
  const std::vector<Case> cases = {
      {std::nullopt, unlit, false},
      {std::vector<int64_t>{0, 0, 6}, unlit, false},
      {std::vector<int64_t>{0, 0, 7}, QColor(0, 0, 7), true},
      {std::vector<int64_t>{255, 0}, unlit, true},  // grey but glowing
      {std::vector<int64_t>{}, unlit, false},
      {std::vector<int64_t>{10, 20, 30, 999}, QColor(10, 20, 30), true},
      {std::vector<int64_t>{3, 3, 0, 50}, unlit, false},  // only the first three count
      // The phone's numbers arrive unchecked: summed without overflow, drawn clamped.
      {std::vector<int64_t>{INT64_MAX, INT64_MAX, 5}, QColor(255, 255, 5), true},
      {std::vector<int64_t>{INT64_MIN, INT64_MIN, 5}, unlit, false},
      {std::vector<int64_t>{-5, 300, 0}, QColor(0, 255, 0), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ledColor(c.in), c.shown) << ::testing::PrintToString(c.in);
    EXPECT_EQ(padLit(c.in), c.lit) << ::testing::PrintToString(c.in);
  }
  EXPECT_EQ(unlit, QColor(36, 36, 36));
}

TEST_F(DrawingTest, GridOrderSplitAndColours) {
  Colors ten;
  for (int i = 0; i < 10; ++i) ten.push_back({10 * i + 40, 200, 7});
  ten[3] = {0, 0, 6};
  ten[4] = {0, 0, 7};
  ten[5] = {255, 0};
  PadDeviceDrawing d(false, "screen", ten);
  QImage img = render(d);
  EXPECT_EQ(d.cells[0]->geometry().bottom() + 1 - d.cells[15]->y(), 230);
  EXPECT_EQ(d.cells[3]->geometry().right() + 1 - d.cells[12]->x(), 224);
  for (auto* l : d.labels) EXPECT_EQ(l->height(), 111);
  EXPECT_EQ(d.jpSpace, nullptr);
  // Pad 0 bottom left, 3 bottom right, 12 top left, 15 top right; the halves 6 apart more.
  const QPoint o = d.cells[12]->pos();
  EXPECT_EQ(d.cells[0]->pos() - o, QPoint(0, 180));
  EXPECT_EQ(d.cells[3]->pos() - o, QPoint(174, 180));
  EXPECT_EQ(d.cells[4]->pos() - o, QPoint(0, 122));
  EXPECT_EQ(d.cells[8]->pos() - o, QPoint(0, 58));
  EXPECT_EQ(d.cells[15]->pos() - o, QPoint(174, 0));
  QPoint centre(25, 25);
  for (int i = 0; i < 16; ++i) {
    QColor want = i < 10 ? ledColor(ten[static_cast<size_t>(i)]) : grey(0.14);
    EXPECT_EQ(at(img, &d, d.cells[static_cast<size_t>(i)], centre), want) << i;
  }
  // The glow shows in the gap beside a lit pad, never beside an unlit one: the same points of
  // a drawing without colours stay as they are.
  PadDeviceDrawing dark(false, "screen", std::nullopt);
  QImage plain = render(dark);
  for (int i = 0; i < 16; ++i) {
    QPoint gap = d.cells[static_cast<size_t>(i)]->mapTo(&d, QPoint(25, 52));
    bool lit = i < 10 && padLit(ten[static_cast<size_t>(i)]);
    EXPECT_EQ(img.pixelColor(gap) != plain.pixelColor(gap), lit) << i;
  }
  reference(img, "pads-screen.png");
}

TEST_F(DrawingTest, LabelsByRoleAndTheJpCaptions) {
  struct Case {
    std::string role;
    std::string topTitle, topNote, bottomTitle, bottomNote;
  };
  const std::vector<Case> cases = {
      {"screen", "DECK 1", "pads like the screen", "DECK 2", "pads like the screen"},
      {"deck1", "2nd MODE", "hold a mode, tap another", "DECK 1", "the deck's mode"},
      {"deck2", "2nd MODE", "hold a mode, tap another", "DECK 2", "the deck's mode"},
      {"Screen", "2nd MODE", "hold a mode, tap another", "DECK 2", "the deck's mode"},
  };
  for (const auto& c : cases) {
    PadDeviceDrawing d(false, c.role, std::nullopt);
    ASSERT_EQ(d.labels.size(), 2u);
    EXPECT_EQ(d.labels[0]->title.toStdString() + "/" + d.labels[0]->note.toStdString(),
              c.topTitle + "/" + c.topNote);
    EXPECT_EQ(d.labels[1]->title.toStdString() + "/" + d.labels[1]->note.toStdString(),
              c.bottomTitle + "/" + c.bottomNote);
  }
  PadDeviceDrawing jp(true, "deck1", std::nullopt);
  QImage img = render(jp);
  ASSERT_NE(jp.jpSpace, nullptr);
  EXPECT_EQ(jp.jpSpace->height(), 31);
  std::vector<std::string> captions;
  for (auto* l : jp.findChildren<QLabel*>())
    if (!l->parentWidget()->inherits("marovek::app::HalfLabel") && l->objectName().isEmpty())
      captions.push_back(l->text().toStdString());
  EXPECT_EQ(captions, (std::vector<std::string>{"PLAY", "STOP \u00B7 SHIFT", "REC"}));
  // Captions above the grid, inside the frame; all pads unlit.
  for (auto* cell : jp.cells) EXPECT_EQ(at(img, &jp, cell, {25, 25}), grey(0.14));
  reference(img, "pads-jp-deck1.png");
}

TEST_F(DrawingTest, MpkKeyboardPadsAndKnobs) {
  for (int width : {600, 900}) {
    MPKDrawing d;
    QImage img = render(d, width);
    auto* kb = d.keyboard;
    const double W = kb->width() / 15.0;
    // The keyboard takes the drawing's whole inner width (at 600 the drawing keeps the width
    // its top row needs).
    const int frame = 2 * (DeviceBody::INSET + DeviceBody::SHADOW);
    EXPECT_EQ(kb->width(), d.width() - frame) << width;
    EXPECT_EQ(d.width(), std::max(width, d.minimumSizeHint().width())) << width;
    EXPECT_EQ(kb->height(), 74);
    // The orange key is the 8th white key and carries the "0".
    EXPECT_DOUBLE_EQ(kb->slotX(12), 7 * W);
    auto px = [&](double x, double y) { return at(img, &d, kb, QPoint(int(x), int(y))); };
    QColor orange = px(7 * W + 0.3 * W, 20);
    EXPECT_EQ(orange, QColor(255, 149, 0)) << width;
    EXPECT_EQ(px(6 * W + 0.3 * W, 70), grey(0.92)) << width;
    EXPECT_EQ(px(8 * W + 0.5 * W, 70), grey(0.92)) << width;
    // Black keys: semitone 13 starts 0.68 W into the orange key's slot.
    EXPECT_EQ(px(7 * W + W, 10), grey(0.07)) << width;
    bool dark = false;
    for (int dx = -4; dx <= 4; ++dx)
      for (int dy = -5; dy <= 5; ++dy) dark |= px(7.5 * W + dx, 63 + dy).lightness() < 60;
    EXPECT_TRUE(dark) << "no \"0\" on the orange key at " << width;

    // Pads 1–4 on top, 5–8 below, BANK A–D under 5–8 only.
    for (int n = 1; n <= 8; ++n) {
      auto* pad = d.pads->findChild<QWidget*>(QString("pad%1").arg(n));
      ASSERT_NE(pad, nullptr);
      EXPECT_EQ(pad->y() > d.pads->findChild<QWidget*>("pad1")->y(), n > 4) << n;
      auto* bank = pad->findChild<QLabel*>("bank");
      if (n <= 4) {
        EXPECT_EQ(bank, nullptr) << n;
      } else {
        ASSERT_NE(bank, nullptr) << n;
        EXPECT_EQ(bank->text(), QString("BANK ") + QChar('A' + n - 5));
      }
    }
    // FX captions: the three left knobs of each row, DRUM shows "—".
    const char* fx[2][4] = {{"FX1\u00B71", "FX1\u00B72", "FX1\u00B73", "\u2014"},
                            {"FX2\u00B71", "FX2\u00B72", "FX2\u00B73", "\u2014"}};
    for (int r = 0; r < 2; ++r)
      for (int k = 0; k < 4; ++k)
        EXPECT_EQ(d.knobs->findChild<QLabel*>(QString("fx%1%2").arg(r).arg(k))->text(),
                  QString::fromUtf8(fx[r][k]));
    if (width == 900) reference(img, "mpk-900.png");
  }
}

}  // namespace
}  // namespace marovek::app::test
