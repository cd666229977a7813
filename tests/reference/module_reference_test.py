#!/usr/bin/env python3
"""The module reference's check, run on copies of the tree with one fault put in each."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SCRIPT = os.path.join(ROOT, "scripts", "module-reference")
# What the check reads.
PARTS = ["README.md", "docs", "lib/tessaline/src", "lib/tessaline/include"]


def edit(root, path, old, new):
    full = os.path.join(root, path)
    with open(full, encoding="utf-8") as f:
        text = f.read()
    if old not in text:
        raise AssertionError(f"{path} lacks {old!r}")
    with open(full, "w", encoding="utf-8") as f:
        f.write(text.replace(old, new, 1))


def drop_line(root, path, pattern):
    full = os.path.join(root, path)
    with open(full, encoding="utf-8") as f:
        lines = f.read().split("\n")
    kept = [l for l in lines if not re.search(pattern, l)]
    if len(kept) != len(lines) - 1:
        raise AssertionError(f"{pattern!r} is not one line of {path}")
    with open(full, "w", encoding="utf-8") as f:
        f.write("\n".join(kept))


FACTORIES = "lib/tessaline/src/factories"

# Each case: what it does to the copy, and a text the check must print.
CASES = [
    ("a factory reads a key its table lacks",
     lambda r: edit(r, f"{FACTORIES}/filedemuxer.cpp", 'keys.names_in("streams"));',
                    'keys.names_in("streams"), keys.text("loop_count"));'),
     'FileDemuxer: key "loop_count" is read (lib/tessaline/src/factories/filedemuxer.cpp:'),
    ("a key read in a block that the table lacks",
     lambda r: edit(r, f"{FACTORIES}/hlswriter.cpp", 'q.text("muxrate")', 'q.text("muxrate") + q.text("pcr")'),
     'HlsWriter: key (in a block) "pcr" is read'),
    ("a key a shared helper reads, gone from a table",
     lambda r: drop_line(r, f"{FACTORIES}/demuxer.cpp", r"^//   timeout "),
     'Demuxer: key "timeout" is read (lib/tessaline/src/demuxerconfig.cpp:'),
    ("a key the helpers of every module read, gone from their table",
     lambda r: drop_line(r, "lib/tessaline/src/flowassembler.cpp", r"^//   queue_bytes "),
     'every module: key "queue_bytes" is read'),
    ("a table names a key that no code reads",
     lambda r: edit(r, f"{FACTORIES}/syncgop.cpp", "//   cue_frame ",
                    "//   cue_frames  flag   false   nothing\n//   cue_frame "),
     'SyncGop: key "cue_frames" stands in the table but the factory never reads it'),
    ("an on/off key typed as another way of reading it",
     lambda r: edit(r, f"{FACTORIES}/filedemuxer.cpp", "//   realtime      flag of boolean words",
                    "//   realtime      flag                 "),
     'FileDemuxer: key "realtime" is read as a "flag of boolean words"'),
    ("a factory without its table",
     lambda r: edit(r, f"{FACTORIES}/shaper.cpp", '// Keys of "Shaper": none.', "// No keys."),
     'class "Shaper" has no Keys table'),
    ("a class without a Streams line",
     lambda r: drop_line(r, f"{FACTORIES}/shaper.cpp", r"^// Streams:"),
     'Shaper: the table has no "Streams:" line'),
    ("a class of the factory table that the README does not list",
     lambda r: edit(r, "README.md", "`Shaper`, ", ""),
     'README.md: the list of module classes lacks "Shaper"'),
    ("an entry whose columns stand one blank apart",
     lambda r: edit(r, f"{FACTORIES}/thread.cpp", '// Keys of "Thread":\n', '// Keys of "Thread":\n//   depth integer 0\n'),
     "an entry needs a key, a type and a default, separated by two blanks or more"),
    ("a module answers a command its Commands lack",
     lambda r: edit(r, "lib/tessaline/src/audiomute.cpp", '    if (command != "status")',
                    '    if (command == "louder")\n        return set_mute(false, server);\n    if (command != "status")'),
     'AudioMute: the module answers the command "louder" (lib/tessaline/src/audiomute.cpp:'),
    ("a command answered in a helper that the module hands the request to",
     lambda r: edit(r, "lib/tessaline/src/streamsqueue.cpp", '    else if (command != "state")',
                    '    else if (command == "hold")\n        is_on = true;\n    else if (command != "state")'),
     'SyncStreams: the module answers the command "hold" (lib/tessaline/src/streamsqueue.cpp:'),
    ("Commands declaring a command the module does not answer",
     lambda r: edit(r, f"{FACTORIES}/audiomute.cpp", "//     effect: the sound passes as it came\n",
                    "//     effect: the sound passes as it came\n//   louder  GET  none  no\n"
                    "//     answer: 200\n//     effect: louder\n"),
     'AudioMute: the Commands declare "louder", but the module answers no "louder"'),
    ("a module that answers HTTP without Commands",
     lambda r: edit(r, f"{FACTORIES}/switch.cpp", "// Commands:\n//   on, off  GET  none  \"state\"\n"
                    "//     answer: 200, \"on\" or \"off\", the command given\n"
                    "//     effect: media passes (on) or is dropped (off) from the next packet on\n", ""),
     'Switch: the module answers HTTP (lib/tessaline/src/switch.cpp:'),
    ("Commands for a module that answers nothing",
     lambda r: edit(r, f"{FACTORIES}/shaper.cpp", "under its name, no faster than real time.\n",
                    "under its name, no faster than real time.\n// Commands:\n//   pace  GET  none  no\n"
                    "//     answer: 200\n//     effect: none\n"),
     "Shaper: a Commands paragraph, but the module answers no command"),
    ("a command without its effect",
     lambda r: edit(r, f"{FACTORIES}/audiomute.cpp", "//     effect: the sound passes as it came\n", ""),
     'command "off" needs an "answer:" and an "effect:" line'),
    ("a meaning changed without writing the reference anew",
     lambda r: edit(r, f"{FACTORIES}/thread.cpp", "messages its second queue holds", "messages its queue holds"),
     "docs/modules.md is out of date"),
]


class ModuleReferenceCheck(unittest.TestCase):
    def copy(self):
        """A copy of what the check reads, removed when the test ends."""
        root = tempfile.mkdtemp(prefix="module-reference-")
        self.addCleanup(shutil.rmtree, root)
        for part in PARTS:
            source = os.path.join(ROOT, part)
            target = os.path.join(root, part)
            if os.path.isdir(source):
                shutil.copytree(source, target)
            else:
                os.makedirs(os.path.dirname(target), exist_ok=True)
                shutil.copy(source, target)
        return root

    def check(self, root, *options):
        run = subprocess.run([sys.executable, SCRIPT, "--root", root, *options], capture_output=True, text=True)
        return run.returncode, run.stderr

    def test_the_tree_passes(self):
        status, err = self.check(self.copy())
        self.assertEqual(status, 0, err)

    def test_each_fault_fails_the_check_naming_it(self):
        for what, change, message in CASES:
            with self.subTest(what):
                root = self.copy()
                change(root)
                status, err = self.check(root)
                self.assertEqual(status, 1, err)
                self.assertIn(message, err)

    def test_a_table_with_a_fault_still_gives_the_build_its_keys(self):
        root = self.copy()
        edit(root, f"{FACTORIES}/thread.cpp", '// Keys of "Thread":\n', '// Keys of "Thread":\n//   depth integer 0\n')
        table = os.path.join(root, "keytable.cpp")
        self.assertEqual(self.check(root, "--cpp", table)[0], 0)
        with open(table, encoding="utf-8") as f:
            text = f.read()
        self.assertIn('keys_Thread[] = {"qsize"};', text)
        self.assertIn('{create_Thread, "Thread", keys_Thread},', text)

    def test_writing_the_reference_anew_mends_an_outdated_one(self):
        root = self.copy()
        CASES[-1][1](root)
        self.assertEqual(self.check(root, "--write")[0], 0)
        status, err = self.check(root)
        self.assertEqual(status, 0, err)
        with open(os.path.join(root, "docs", "modules.md"), encoding="utf-8") as f:
            self.assertIn("messages its queue holds", f.read())


if __name__ == "__main__":
    unittest.main()
