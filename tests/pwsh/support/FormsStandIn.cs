// A small stand-in for the Windows Forms types that the wizard and the status window
// use, so that their window code runs here and the tests can look at the controls it
// builds. It keeps properties as plain values and raises events when asked; it draws
// nothing. Behaviour that the scripts depend on is kept: a progress bar refuses a
// value outside its range, closing a form disposes it, ShowDialog returns the form's
// DialogResult.
//
// Modal loops are replaced by a hook: Form.ModalHandler (a script block in the tests)
// is called with the form each time ShowDialog runs and plays the user's part by
// clicking buttons, typing and closing. Message boxes, the folder picker, the
// clipboard and the timers are recorded in static fields that the tests read.
using System;
using System.Collections.Generic;
using System.Drawing;

namespace System.Windows.Forms
{
    public enum DialogResult { None = 0, OK = 1, Cancel = 2, Abort = 3, Retry = 4, Ignore = 5, Yes = 6, No = 7 }
    public enum FormBorderStyle { None, FixedSingle, Fixed3D, FixedDialog, Sizable, FixedToolWindow, SizableToolWindow }
    public enum FormStartPosition { Manual, CenterScreen, WindowsDefaultLocation, WindowsDefaultBounds, CenterParent }
    public enum ProgressBarStyle { Blocks, Continuous, Marquee }
    public enum MessageBoxButtons { OK, OKCancel, AbortRetryIgnore, YesNoCancel, YesNo, RetryCancel }
    public enum MessageBoxIcon { None = 0, Hand = 16, Stop = 16, Error = 16, Question = 32, Exclamation = 48, Warning = 48, Asterisk = 64, Information = 64 }
    [Flags] public enum AnchorStyles { None = 0, Top = 1, Bottom = 2, Left = 4, Right = 8 }

    public static class Application
    {
        public static int VisualStylesEnabled;
        public static int EventsProcessed;
        public static void EnableVisualStyles() { VisualStylesEnabled++; }
        public static void DoEvents() { EventsProcessed++; }
        public static void Reset() { VisualStylesEnabled = 0; EventsProcessed = 0; }
    }

    public class ControlCollection : List<Control>
    {
        readonly Control owner;
        public ControlCollection(Control owner) { this.owner = owner; }
        public new void Add(Control control) { control.Parent = owner; base.Add(control); }
        public void AddRange(Control[] controls) { foreach (var c in controls) Add(c); }
    }

    public class Control : IDisposable
    {
        public Control() { Controls = new ControlCollection(this); }
        public string Name = "";
        public string Text { get; set; } = "";
        public Point Location { get; set; }
        public Size Size { get; set; }
        public virtual Size ClientSize { get { return Size; } set { Size = value; } }
        public int Width { get { return Size.Width; } set { Size = new Size(value, Size.Height); } }
        public int Height { get { return Size.Height; } set { Size = new Size(Size.Width, value); } }
        public object Font { get; set; }
        public Color ForeColor { get; set; }
        public Color BackColor { get; set; }
        public AnchorStyles Anchor { get; set; } = AnchorStyles.Top | AnchorStyles.Left;
        public bool AutoSize { get; set; }
        public bool Visible { get; set; } = true;
        public bool Enabled { get; set; } = true;
        public object Tag { get; set; }
        public bool IsDisposed { get; private set; }
        public Control Parent { get; internal set; }
        public ControlCollection Controls { get; private set; }
        public event EventHandler Click;
        public event EventHandler Disposed;
        public void PerformClickCore() { if (Click != null) Click(this, EventArgs.Empty); }
        public Form FindForm()
        {
            for (Control c = this; c != null; c = c.Parent) { var f = c as Form; if (f != null) return f; }
            return null;
        }
        public void BringToFront() { }
        public virtual void Dispose()
        {
            if (IsDisposed) return;
            foreach (var c in Controls.ToArray()) c.Dispose();
            IsDisposed = true;
            Visible = false;
            if (Disposed != null) Disposed(this, EventArgs.Empty);
        }
    }

    public class Label : Control
    {
        public ContentAlignment TextAlign { get; set; } = ContentAlignment.TopLeft;
    }

    public class Panel : Control { }

    public class Button : Control
    {
        public DialogResult DialogResult { get; set; }
        public void PerformClick()
        {
            if (!Enabled || IsDisposed) return;
            PerformClickCore();
            var form = FindForm();
            if (form != null && DialogResult != DialogResult.None) form.DialogResult = DialogResult;
        }
    }

    public class TextBox : Control
    {
        // As on Windows, a single-line text box takes the height of its font unless AutoSize is off.
        public TextBox() { AutoSize = true; }
        public bool ReadOnly { get; set; }
        public bool UseSystemPasswordChar { get; set; }
        public char PasswordChar { get; set; }
        public bool Multiline { get; set; }
    }

    public class CheckBox : Control
    {
        public bool Checked { get; set; }
    }

    public class ProgressBar : Control
    {
        int value;
        public int Minimum { get; set; } = 0;
        public int Maximum { get; set; } = 100;
        public ProgressBarStyle Style { get; set; } = ProgressBarStyle.Blocks;
        public int Value
        {
            get { return value; }
            set
            {
                if (value < Minimum || value > Maximum)
                    throw new ArgumentOutOfRangeException("Value", "Value of '" + value + "' is not valid for 'Value'. 'Value' should be between 'minimum' and 'maximum'.");
                this.value = value;
            }
        }
    }

    public class FormClosedEventArgs : EventArgs { }
    public delegate void FormClosedEventHandler(object sender, FormClosedEventArgs e);

    public class Form : Control
    {
        // Plays the user's part while a form is shown modally; the tests set it.
        public static Action<Form> ModalHandler;
        public static readonly List<Form> Shown = new List<Form>();

        Size clientSize;
        DialogResult dialogResult;
        bool modal;
        public override Size ClientSize { get { return clientSize; } set { clientSize = value; } }
        public FormBorderStyle FormBorderStyle { get; set; } = FormBorderStyle.Sizable;
        public FormStartPosition StartPosition { get; set; } = FormStartPosition.WindowsDefaultLocation;
        public bool MaximizeBox { get; set; } = true;
        public bool MinimizeBox { get; set; } = true;
        public bool ControlBox { get; set; } = true;
        public bool TopMost { get; set; }
        public object Icon { get; set; }
        public Button AcceptButton { get; set; }
        public Button CancelButton { get; set; }
        public int Activations;
        public int ShowCount;
        public bool ShownModally;
        public bool Closed;
        public event EventHandler Load;
        public event FormClosedEventHandler FormClosed;

        public DialogResult DialogResult
        {
            get { return dialogResult; }
            // As on Windows: setting a result on a modal form ends its loop.
            set { dialogResult = value; if (modal && value != DialogResult.None) CloseCore(); }
        }

        public void Activate() { Activations++; }

        public void Show()
        {
            ShowCount++;
            Shown.Add(this);
            Visible = true;
            if (Load != null) Load(this, EventArgs.Empty);
        }

        public DialogResult ShowDialog()
        {
            if (IsDisposed) throw new ObjectDisposedException("Form");
            ShowCount++;
            ShownModally = true;
            Shown.Add(this);
            modal = true;
            Visible = true;
            if (Load != null) Load(this, EventArgs.Empty);
            if (ModalHandler != null) ModalHandler(this);
            // A handler that leaves the form open stands for the title-bar close button.
            if (!Closed) CloseCore();
            modal = false;
            return dialogResult;
        }

        // The title-bar close button: a modal form ends with Cancel unless a result is set.
        public void Close()
        {
            if (modal && dialogResult == DialogResult.None) dialogResult = DialogResult.Cancel;
            CloseCore();
        }

        void CloseCore()
        {
            if (Closed) return;
            Closed = true;
            Visible = false;
            if (FormClosed != null) FormClosed(this, new FormClosedEventArgs());
            // A modeless form is disposed when it closes; a modal one only hides.
            if (!modal) Dispose();
        }
    }

    public static class MessageBox
    {
        public sealed class Call
        {
            public string Text, Caption;
            public MessageBoxButtons Buttons;
            public MessageBoxIcon Icon;
        }
        public static readonly List<Call> Calls = new List<Call>();
        public static DialogResult Answer = DialogResult.OK;
        public static DialogResult Show(string text, string caption, MessageBoxButtons buttons, MessageBoxIcon icon)
        {
            Calls.Add(new Call { Text = text, Caption = caption, Buttons = buttons, Icon = icon });
            return Answer;
        }
    }

    public static class Clipboard
    {
        public static string Text;
        public static readonly List<string> History = new List<string>();
        public static void SetText(string text)
        {
            if (string.IsNullOrEmpty(text)) throw new ArgumentNullException("text");
            Text = text;
            History.Add(text);
        }
        public static void Reset() { Text = null; History.Clear(); }
    }

    public class FolderBrowserDialog : IDisposable
    {
        // What the next picker returns, and the descriptions it was opened with.
        public static DialogResult NextResult = DialogResult.Cancel;
        public static string NextPath = "";
        public static readonly List<string> Opened = new List<string>();
        public string Description { get; set; } = "";
        public string SelectedPath { get; set; } = "";
        public bool ShowNewFolderButton { get; set; } = true;
        public DialogResult ShowDialog()
        {
            Opened.Add(Description);
            if (NextResult == DialogResult.OK) SelectedPath = NextPath;
            return NextResult;
        }
        public void Dispose() { }
    }

    public class Timer : IDisposable
    {
        public static readonly List<Timer> Created = new List<Timer>();
        public Timer() { Created.Add(this); }
        public int Interval { get; set; } = 100;
        public bool Enabled { get; set; }
        public event EventHandler Tick;
        public void Start() { Enabled = true; }
        public void Stop() { Enabled = false; }
        public void RaiseTick() { if (Tick != null) Tick(this, EventArgs.Empty); }
        public void Dispose() { Enabled = false; }
    }
}
