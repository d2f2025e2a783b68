/*
 * Builds the setup guide as one flat list in which each line carries its kind, its text and a step
 * number. Three small helpers append to that list, so the order of the calls is the order the
 * reader sees. The overload without arguments fills in the build settings, and linesForView()
 * wraps its result for QML.
 */
#include "ui/setup_guide.h"

#include "build_settings.h"

using namespace Qt::StringLiterals;

QList<GuideLine> SetupGuide::lines(const QString &installCommand, const QString &downloadPage)
{
    QList<GuideLine> out;
    // Shared by reference between heading() and numbered(), which together keep the step numbers
    // right when a step is added or moved.
    int step = 0;
    auto paragraph = [&](const QString &text) {
        out.append({ u"paragraph"_s, text, 0 });
    };
    // The reset makes numbering start again: the steps under "On your Mac" run from 1 to 6, and
    // those under "Pair your phone with your Mac" from 1 to 4.
    auto heading = [&](const QString &text) {
        out.append({ u"heading"_s, text, 0 });
        step = 0;
    };
    auto numbered = [&](const QString &text) {
        // Counted up before use, so the first step under a heading is 1; 0 is what paragraphs and
        // headings carry.
        out.append({ u"step"_s, text, ++step });
    };

    // Adjacent literals are joined before the `_s` suffix applies, so the pieces after the first
    // need no prefix of their own. Each piece must end in a space where a word break is wanted.
    paragraph(u"You speak an instruction into your phone, and Claude Code carries it out on your Mac, under your "
              "own Claude account, with your own settings. The answer comes back to your phone. Ask for an email "
              "or a text and it is sent for you, and you are told when it has gone."_s);

    heading(u"What you need"_s);
    // The bullet is part of the text; the kind stays "paragraph", so a view can tell bullets apart
    // only by their first character.
    paragraph(u"• An iPhone or iPad with Parlevo installed."_s);
    paragraph(u"• A Mac running macOS 13 or later that stays switched on and logged in while you are away. A "
              "MacBook must stay plugged in, with the lid open or connected to a display."_s);
    paragraph(u"• Apple Mail on that Mac, already set up with the email accounts you want to send from."_s);
    paragraph(u"• Your contacts in the Contacts app on that Mac."_s);
    paragraph(u"• A paid Claude plan (Pro or Max) in your own name. Parlevo uses your Claude account, on your Mac. "
              "It never uses anyone else's."_s);

    heading(u"On your Mac"_s);
    // The command follows a line break, so it stands on its own line inside the step. It is
    // inserted exactly as given.
    numbered(u"Install Claude Code, Anthropic's command-line tool. Open the Terminal app, paste this line and press "
             "Return:\n"_s
        + installCommand);
    numbered(u"Download Parlevo for Mac from "_s + downloadPage
        + u", open it, and drag Parlevo into Applications. Open it."_s);
    // The order of the steps matters to the reader: this one needs both the tool from step 1 and
    // the app opened in step 2. Button names quoted in the guide are plain text, so renaming a
    // button means changing it here too.
    numbered(u"In Parlevo on the Mac, press \"Sign in to Claude\". A Terminal window opens and your browser asks you "
             "to sign in to your Claude account. Sign in, then return to Parlevo."_s);
    numbered(u"Press \"Allow\" next to Apple Mail and next to Contacts. macOS asks whether Parlevo may control them: "
             "choose OK."_s);
    numbered(u"Press \"Open Privacy settings\" next to Mail history. In the list under Full Disk Access, switch on "
             "Parlevo. This lets Claude find people you have written to before."_s);
    numbered(u"Switch on \"Open at login\", so Parlevo starts again whenever the Mac restarts."_s);

    heading(u"Pair your phone with your Mac"_s);
    numbered(u"On your phone, open Parlevo and sign in with Apple."_s);
    numbered(u"On your phone, go to Settings and press \"Pair a Mac\". A code appears."_s);
    // The time limit is wording, not a value read from a setting, so it has to be kept in step by
    // hand with the code that sets it.
    numbered(u"Type that code into Parlevo on your Mac and press \"Pair\". The code works once, for ten minutes."_s);
    // The offers mentioned here are those of SendersEditorState: Mail accounts whose address is
    // not yet listed.
    numbered(u"Under \"Send-from addresses\", add each address Claude may send from. Say what each one is for and "
             "how to sign off. On the Mac, your Mail accounts are offered ready to add."_s);

    heading(u"Using it"_s);
    // From here on there are headings and paragraphs only, so each remaining line has number 0.
    paragraph(u"• Tap the microphone, say what you need, tap again, check the words, then press \"Send to my Mac\". "
              "Anything you would ask Claude Code at the desk: \"Check whether today's build finished\", "
              "\"Summarise the unread emails from Sarah\", or \"Email Sarah Jones about moving Thursday's meeting "
              "to Friday at ten, keep it short\"."_s);
    paragraph(u"• Claude works in your home folder, in auto mode: it goes ahead without asking, and an automatic "
              "safety check stops anything risky. Name the project or folder in what you say. While it works, the "
              "phone shows what it is doing; the answer arrives as a notification."_s);
    paragraph(
        u"• Press \"Reply\" on an answer to carry on the same conversation. Claude remembers what it just did."_s);
    paragraph(u"• An email or text you ask for is sent straight away, usually within half a minute, and a "
              "notification tells you it has gone. Claude never guesses who you mean: if it is not sure, it asks "
              "you instead of sending."_s);
    paragraph(u"• To check one before it goes, say so (\"draft an email to…\", \"let me see it first\"). It then "
              "waits on your phone: correct it by typing, press \"Change it\" to dictate a change, or press \"Send "
              "it\". Saying \"send it\" on the main screen sends the newest waiting draft."_s);
    paragraph(u"• \"Leave as draft\" puts it in Drafts in Apple Mail on your Mac, to finish at your desk."_s);
    paragraph(u"• Every email is blind-copied (BCC) to the address it was sent from, so you have a record in your "
              "inbox."_s);
    paragraph(u"• If there is no signal, your dictation is kept on the phone and uploads by itself later. If your Mac "
              "is off, it waits until the Mac is back."_s);

    heading(u"Privacy"_s);
    // What the user is told about storage and deletion is written out here, so a change in where
    // data is held, or for how long, needs a change in this text.
    paragraph(u"Your dictation is transcribed on your phone; no audio leaves it. The text, Claude's answers and the "
              "drafts are held in the Parlevo mailbox (Supabase, in Ireland), visible only to your account, and "
              "deleted after seven days. Claude runs on your own Mac under your own Claude account. Deleting your "
              "account in Settings deletes everything held for you."_s);
    return out;
}

QList<GuideLine> SetupGuide::lines()
{
    // Decoding as UTF-8 lets the build settings hold characters outside ASCII.
    return lines(QString::fromUtf8(build::installCommand), QString::fromUtf8(build::downloadPage));
}

QVariantList SetupGuide::linesForView() const
{
    QVariantList out;
    // Each line goes in as a GuideLine gadget, not a map, so QML reads `kind`, `text` and `number`
    // as its properties. The property can be CONSTANT because the text and build settings do not
    // change while the app runs.
    for (const GuideLine &line : lines())
        out.append(QVariant::fromValue(line));
    return out;
}
