"""ravenhost-plugtest as scripts use it: its JSON on a plug-in that answers
twice, the same run as text with the plug-in's control bytes escaped, a
sound plug-in driven from a case file, and the refusals of bad input.
Arguments: the program, the folder of the test plug-ins."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

PROGRAM, PLUGINS = sys.argv[1], sys.argv[2]


def run(*args):
    done = subprocess.run([PROGRAM, *args], capture_output=True, timeout=120)
    return done.returncode, done.stdout, done.stderr.decode("utf-8", "replace")


def plugin(name):
    return os.path.join(PLUGINS, name + ".so")


class PlugtestCli(unittest.TestCase):
    def test_json_of_a_plugin_that_answers_twice(self):
        code, out, err = run("--json", plugin("bad_two_answers"), "GET", "/t", "--expect", "200",
                             "--order", "shout")
        self.assertEqual(code, 1, err)
        report = json.loads(out)
        self.assertTrue(report["loaded"])
        self.assertFalse(report["passed"])
        self.assertEqual(report["authUrl"], "/t")
        [request] = report["requests"]
        self.assertEqual((request["method"], request["path"], request["outcome"], request["expect"]),
                         ("GET", "/t", "answered", 200))
        self.assertTrue(request["passed"])
        self.assertEqual(request["answer"]["status"], 200)
        self.assertEqual(request["answer"]["body"], "ok")
        [breach] = report["breaches"]
        self.assertEqual(breach["kind"], "two-answers")
        self.assertEqual(breach["connId"], request["connId"])
        contents = [line["content"] for line in report["console"]]
        self.assertEqual(contents, ["\x1b[2Jcleared\x07", "bye."])
        self.assertEqual(report["console"][0]["step"], 2)

    def test_text_shows_control_bytes_escaped(self):
        code, out, err = run(plugin("bad_two_answers"), "GET", "/t", "--order", "shout")
        self.assertEqual(code, 1, err)
        self.assertIn(b"[Bad] \\x1B[2Jcleared\\x07", out)
        self.assertIn(b"BREACH two-answers", out)
        self.assertEqual([c for c in out if c < 0x20 and c != 0x0A], [])

    def test_sound_plugin_from_a_case_file_passes(self):
        with tempfile.NamedTemporaryFile("w", suffix=".cases", delete=False) as cases:
            cases.write("# the sound plug-in\nGET /sound/hello\n  expect 200\n"
                        "POST /sound/echo\n  header X-Token:t\n  body a\\x00b\n  https\n  ip 10.0.0.9\n"
                        "order ping\nGET /other\n  expect none\n")
        try:
            code, out, err = run("--json", plugin("sound_plugin"), "--cases", cases.name)
        finally:
            os.unlink(cases.name)
        self.assertEqual(code, 0, out + err.encode())
        report = json.loads(out)
        echo = report["requests"][1]["answer"]
        self.assertEqual(echo["body"], "a\x00b")
        self.assertIn("X-Client:10.0.0.9", echo["headers"])
        self.assertEqual(report["requests"][2]["outcome"], "not-routed")

    def test_refuses_bad_input_with_a_reason(self):
        with tempfile.NamedTemporaryFile("w", suffix=".cases", delete=False) as cases:
            cases.write("GET /a\n  body bad\\q\n")
        cases_args = ("--cases", cases.name)
        with tempfile.NamedTemporaryFile("w", suffix=".cases", delete=False) as huge:
            os.truncate(huge.name, 80 * 1024 * 1024 + 1)  # one byte past the bound, sparse
        table = [
            (("GET", "/t"), "the plug-in comes before the steps"),
            (("--json",), "no plug-in named"),
            ((plugin("sound_plugin"), "HEAD", "/t"), "unexpected \"HEAD\""),
            ((plugin("sound_plugin"), "GET", "t"), "starts with '/'"),
            ((plugin("sound_plugin"), "GET", "/t", "--expect", "99"), "expect takes"),
            ((plugin("sound_plugin"), "GET", "/t", "-H", "no-colon"), "Name:value"),
            ((plugin("sound_plugin"), "--order", "a\x1bb"), "control byte"),
            ((plugin("sound_plugin"), *cases_args), "line 2:"),
            ((plugin("sound_plugin"), "--cases", huge.name), "the file is longer than"),
            ((plugin("sound_plugin"), "--cases", PLUGINS), "cannot read"),
        ]
        try:
            for args, reason in table:
                code, _, err = run(*args)
                self.assertEqual(code, 2, args)
                self.assertIn(reason, err, args)
        finally:
            os.unlink(cases.name)
            os.unlink(huge.name)

    def test_a_file_that_does_not_load_fails(self):
        code, out, _ = run("--json", os.path.join(PLUGINS, "absent.so"), "GET", "/t")
        self.assertEqual(code, 1)
        report = json.loads(out)
        self.assertFalse(report["loaded"])
        self.assertIn("absent.so", report["loadError"])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
