// The console window: two editors in a splitter over a row of three buttons,
// a thin view over KLConsole.
#include "klconsole.h"

#include <QDialog>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QSplitter>

namespace {

// The slots move text between the editors and console_, which holds the script logic. Child
// widgets get a Qt parent that deletes them, so the raw pointers own nothing.
class ScriptWindow : public QDialog {
  Q_OBJECT
public:
  explicit ScriptWindow(QWidget* parent) : QDialog(parent)
  {
    setObjectName("ScriptWindow");
    setModal(false);
    splitter_ = new QSplitter(Qt::Vertical, this);
    splitter_->setObjectName("splitter");
    output_ = new QPlainTextEdit(splitter_);
    output_->setObjectName("ScriptOutput");
    output_->setReadOnly(true);
    QPalette pal = output_->palette();
    pal.setColor(QPalette::Base, QColor(200, 200, 200));
    output_->setPalette(pal);
    input_ = new QPlainTextEdit(splitter_);
    input_->setObjectName("ScriptInput");
    execute_ = button("Execute", "Execute");
    clear_ = button("Clear", "Clear");
    add_ = button("Add", "Add to table");
    // resizeEvent lays everything out from this height, so it has to be set before the first
    // resize event arrives.
    buttonHeight_ = execute_->sizeHint().height();
    connect(execute_, &QPushButton::clicked, this, &ScriptWindow::dorun);
    connect(clear_, &QPushButton::clicked, this, &ScriptWindow::doclear);
    connect(add_, &QPushButton::clicked, this, &ScriptWindow::doadd);
    resize(300, 300);
  }

public slots:
  void dorun()
  {
    // The named array keeps the bytes alive while run reads them through constData. Output comes
    // back through the same local 8-bit encoding.
    const QByteArray text = input_->toPlainText().toLocal8Bit();
    input_->clear();
    for (const std::string& p : console_.run(text.constData()))
      output_->appendPlainText(QString::fromLocal8Bit(p.c_str()));
  }
  // Both sides are emptied together; console_.clear also drops the variables that earlier runs
  // declared.
  void doclear()
  {
    output_->clear();
    console_.clear();
  }
  // Reads the input and keeps nothing of it.
  void doadd() { (void)input_->toPlainText(); }
  void TableItemChanged(int, int) {}

protected:
  void resizeEvent(QResizeEvent* event) override
  {
    QDialog::resizeEvent(event);
    const int w = event->size().width(), h = event->size().height(), bh = buttonHeight_;
    // Positions are computed by hand, without a layout. At 300 by 300 with buttons 24 high, the
    // splitter takes the top 276 rows and the buttons start at x = 0, 100 and 200.
    splitter_->setGeometry(0, 0, w, h - bh);
    execute_->setGeometry(0, h - bh, w / 3, bh);
    add_->setGeometry(w / 3, h - bh, w / 3, bh);
    clear_->setGeometry(2 * w / 3, h - bh, w / 3, bh);
  }

private:
  QPushButton* button(const char* name, const char* text)
  {
    auto* b = new QPushButton(QString::fromLatin1(text), this);
    b->setObjectName(name);
    // Push buttons in a QDialog are auto-default unless told otherwise, which would let the Enter
    // key press one.
    b->setAutoDefault(false);
    return b;
  }

  KLConsole console_;
  QSplitter* splitter_;
  QPlainTextEdit* output_;
  QPlainTextEdit* input_;
  QPushButton* execute_;
  QPushButton* clear_;
  QPushButton* add_;
  int buttonHeight_;
};

} // namespace

QDialog* KLScriptWindowNew(QWidget* parent) { return new ScriptWindow(parent); }

#include "klconsole_gui.moc"
