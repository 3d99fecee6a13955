"""Headless Chromium from Debian's packages, driven through chromedriver."""

import os
import shutil
import tempfile


def chromium(width=900, height=900, javascript=True, downloads=None):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--window-size=%d,%d" % (width, height),
                 "--user-data-dir=" + tempfile.mkdtemp(prefix="chromium-")):
        options.add_argument(flag)
    prefs = {}
    if not javascript:
        prefs["profile.managed_default_content_settings.javascript"] = 2
    if downloads:  # saved there without asking
        prefs.update({"download.default_directory": downloads,
                      "download.prompt_for_download": False})
    if prefs:
        options.add_experimental_option("prefs", prefs)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium will not start as root without it
    return webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)
