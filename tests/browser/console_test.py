#!/usr/bin/env python3
"""The console in a real browser: Debian's chromium, headless, driven through chromedriver.

Starts quorix-devd with its console, serves PHP pages with the built extension through
`php -S`, sends requests (hostile ones among them), and checks what the console shows:
the list filling live, a request's events, a code trace (tree and flame graph), a collected
request with SQL and its N+1 statements marked, a minted token that collects the next
request, and a configuration saved from the page and served by the daemon. No script of the collected data runs.
Screenshots of every step go to the artifacts directory.

Usage: console_test.py --devd PATH --php PATH --extension PATH --artifacts DIR
Exits 77 (skipped) when chromium or chromedriver is missing.
"""
import argparse
import http.cookiejar
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

HOSTILE = ['<script>window.__pwned=1</script>', '"><img src=x onerror="window.__pwned=1">',
           'javascript:window.__pwned=1']
TOKEN_KEY = 'browser-test-key-0123456789'
LIMIT = 20.0  # seconds any awaited state may take


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def wait_for(what, check, limit=LIMIT):
    deadline = time.monotonic() + limit
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError('timed out waiting for ' + what)
        time.sleep(0.1)


def config(rules_name='Custom Event'):
    return {'namespaces': {
        'monitor': {'rules': {'json': [
            {'rule_id': 6, 'rule_type': 'custom', 'rule_name': rules_name,
             'conditions': [{'condition_id': 1, 'severity': 'notice'}]}]}},
        'scry': {'token_keys': {'json': {'current': TOKEN_KEY, 'previous': ''}}}}}


PAGES = {
    'event.php': r'''<?php
monitor_custom_event($_GET['type'] ?? 'event', $_GET['text'] ?? 'text', ['data' => $_GET['text'] ?? '']);
echo "event sent\n";
''',
    'trace.php': r'''<?php
function leaf($n) { return $n * 2; }
function branch($n) { $sum = 0; for ($i = 0; $i < $n; $i++) { $sum += leaf($i); } return $sum; }
echo branch(3), "\n";
''',
    'shop.php': r'''<?php
$db = new PDO('sqlite::memory:');
$db->exec('CREATE TABLE orders (id INTEGER PRIMARY KEY, customer INTEGER, note TEXT)');
$db->beginTransaction();
for ($i = 1; $i <= 3; $i++) { $db->exec("INSERT INTO orders (customer, note) VALUES ($i, 'n$i')"); }
$db->commit();
$hostile = $_GET['q'] ?? '';
foreach ([1, 2, 3, 4] as $customer) {
    $st = $db->prepare('SELECT * FROM orders WHERE customer = ?');
    $st->execute([$customer]);
}
$db->query("SELECT '" . str_replace("'", "''", $hostile) . "' AS hostile");
try { throw new RuntimeException($hostile ?: 'plain'); } catch (RuntimeException $e) { trigger_error($e->getMessage(), E_USER_WARNING); }
echo "shop\n";
''',
}


class Servers:
    def __init__(self, args, work):
        self.work = work
        self.daemon_port = free_port()
        self.console_port = free_port()
        self.php_port = free_port()
        self.config_path = os.path.join(work, 'config.json')
        with open(self.config_path, 'w') as f:
            json.dump(config(), f)
        self.daemon = subprocess.Popen(
            [args.devd, '--endpoint', f'tcp://127.0.0.1:{self.daemon_port}',
             '--pub-endpoint', f'tcp://127.0.0.1:{free_port()}',
             '--config', self.config_path, '--output', os.path.join(work, 'records.jsonl'),
             '--console', f'127.0.0.1:{self.console_port}'],
            stderr=open(os.path.join(args.artifacts, 'devd.log'), 'w'))
        docroot = os.path.join(work, 'www')
        os.mkdir(docroot)
        for name, text in PAGES.items():
            with open(os.path.join(docroot, name), 'w') as f:
                f.write(text)
        ini = os.path.join(work, 'php.ini')
        with open(ini, 'w') as f:
            f.write(f'zend_extension={args.extension}\n'
                    f'quorix.daemon_uri=tcp://127.0.0.1:{self.daemon_port}\n'
                    f'quorix.cache_dir={work}\nquorix.codetracing.enable_request=1\n'
                    f'quorix.log_file={work}/quorix.log\n')
            # PDO and its SQLite driver, unless this PHP has them built in.
            built_in = subprocess.run([args.php, '-n', '-m'], capture_output=True, text=True).stdout.lower().split()
            for module in ('pdo', 'pdo_sqlite'):
                if module not in built_in:
                    f.write(f'extension={module}\n')
        env = dict(os.environ, PHP_INI_SCAN_DIR='')
        self.php = subprocess.Popen([args.php, '-c', ini, '-S', f'127.0.0.1:{self.php_port}', '-t', docroot],
                                    env=env, stdout=subprocess.DEVNULL,
                                    stderr=open(os.path.join(args.artifacts, 'php.log'), 'w'))
        wait_for('the console', lambda: self.get_console('/api/session'))
        wait_for('php -S', lambda: self.site('/trace.php'))

    def get_console(self, path):
        try:
            with urllib.request.urlopen(f'http://127.0.0.1:{self.console_port}{path}', timeout=5) as r:
                return json.load(r)
        except OSError:
            return None

    def site(self, path, opener=None):
        try:
            with (opener or urllib.request.build_opener()).open(
                    f'http://127.0.0.1:{self.php_port}{path}', timeout=10) as r:
                return r.read().decode()
        except OSError:
            return None

    def stop(self):
        for process in (self.php, self.daemon):
            process.terminate()
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()


def browser(work):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which('chromium')
    for flag in ('--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
                 '--disable-background-networking', '--disable-component-update', '--disable-sync',
                 '--disable-dev-shm-usage', '--window-size=1400,1000', f'--user-data-dir={work}/chromium'):
        options.add_argument(flag)
    options.set_capability('unhandledPromptBehavior', 'ignore')
    return webdriver.Chrome(service=Service(shutil.which('chromedriver')), options=options)


class Steps:
    def __init__(self, driver, artifacts):
        self.driver = driver
        self.artifacts = artifacts
        self.count = 0

    def shot(self, name):
        self.count += 1
        path = os.path.join(self.artifacts, f'{self.count:02d}-{name}.png')
        self.driver.save_screenshot(path)
        print('screenshot:', path, flush=True)

    def text(self):
        return self.driver.find_element('tag name', 'body').text

    def open_tab(self, button, shows, name):
        """Clicks `button`, waits for what it shows (a CSS selector) and keeps a screenshot."""
        self.driver.find_element('id', button).click()
        wait_for(name, lambda: self.driver.find_elements('css selector', shows))
        self.shot(name)

    def no_script_ran(self):
        from selenium.common.exceptions import NoAlertPresentException
        assert self.driver.execute_script('return window.__pwned === undefined'), 'an injected script ran'
        try:
            self.driver.switch_to.alert
            raise AssertionError('a dialog opened')
        except NoAlertPresentException:
            pass


def run(args):
    if not shutil.which('chromium') or not shutil.which('chromedriver'):
        print('chromium or chromedriver is missing: skipped')
        return 77
    os.makedirs(args.artifacts, exist_ok=True)
    work = tempfile.mkdtemp(prefix='quorix-console-')
    servers = Servers(args, work)
    driver = None
    try:
        driver = browser(work)
        steps = Steps(driver, args.artifacts)
        console = f'http://127.0.0.1:{servers.console_port}/'
        driver.get(console)
        wait_for('the live stream', lambda: steps.text().find('live') >= 0 and
                 driver.find_element('id', 'live').text == 'live')
        steps.shot('empty-list')

        # Requests appear without a reload.
        servers.site('/trace.php?dump_data=1')
        wait_for('the traced request in the list', lambda: 'trace.php' in steps.text())
        steps.shot('live-list')

        # Hostile texts in URL, headers, cookies, POST fields, custom events and SQL.
        for payload in HOSTILE:
            quoted = urllib.parse.quote(payload)
            request = urllib.request.Request(
                f'http://127.0.0.1:{servers.php_port}/event.php?type={quoted}&text={quoted}',
                data=urllib.parse.urlencode({'field': payload}).encode(),
                headers={'X-Hostile': payload, 'Cookie': 'hostile=' + quoted})
            urllib.request.urlopen(request, timeout=10).read()
        wait_for('the hostile requests', lambda: steps.text().count('event.php') >= 3)
        steps.no_script_ran()
        steps.shot('hostile-list')

        # A request with events.
        driver.find_elements('partial link text', 'event.php')[0].click()
        wait_for('the events', lambda: 'Events' in steps.text())
        assert 'Custom Event' in steps.text()
        for details in driver.find_elements('css selector', '#events details'):
            driver.execute_script('arguments[0].open = true', details)
        page = steps.text()
        assert any(payload in page for payload in HOSTILE), 'the hostile text shows literally'
        steps.no_script_ran()
        steps.shot('request-events')

        # A request with a trace: the tree expands, the flame graph opens.
        driver.get(console + '#/requests')
        wait_for('the list', lambda: driver.find_elements('partial link text', 'trace.php'))
        driver.find_element('partial link text', 'trace.php').click()
        wait_for('the call tree', lambda: driver.find_elements('css selector', '#trace-tree details'))
        for details in driver.find_elements('css selector', '#trace-tree details'):
            driver.execute_script('arguments[0].open = true', details)
        wait_for('the calls', lambda: 'branch' in steps.text() and 'leaf' in steps.text())
        steps.shot('trace-tree')
        steps.open_tab('trace-flame-tab', '#flame div', 'trace-flame')

        # Collect: mint a token for the site, open its link, and the next requests are collected.
        driver.get(console + '#/collect')
        url = wait_for('the collect page', lambda: driver.find_elements('id', 'collect-url'))[0]
        url.clear()
        url.send_keys(f'http://127.0.0.1:{servers.php_port}/shop.php')
        driver.find_element('id', 'collect-button').click()
        link = wait_for('the link', lambda: driver.find_elements('id', 'collect-link'))[0].get_attribute('href')
        steps.shot('collect-token')
        assert 'scrytok=' in link
        jar = http.cookiejar.CookieJar()
        opener = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(jar))
        path = urllib.parse.urlsplit(link)
        servers.site(f'{path.path}?{path.query}', opener)
        assert any(cookie.name == 'scrytok' for cookie in jar), 'the link sets the cookie'
        hostile_sql = urllib.parse.quote(HOSTILE[1])
        servers.site(f'/shop.php?q={hostile_sql}', opener)  # collected through the cookie alone
        def collected_with_sql():
            rows = servers.get_console('/api/requests?url=shop.php')['rows']
            found = [row for row in rows if row['collected'] and row['sql']]
            return found if len(found) >= 2 else None
        collected = wait_for('both requests collected with their SQL', collected_with_sql)

        # A collected request: its SQL with the repeated statement marked.
        driver.get(console + f'#/request/{collected[0]["id"]}')
        wait_for('the collected tabs', lambda: driver.find_elements('id', 'scry-tab-SQL'))
        steps.shot('collected-overview')
        driver.find_element('id', 'scry-tab-SQL').click()
        wait_for('the N+1 mark', lambda: 'N+1 ×4' in steps.text())
        assert HOSTILE[1] in steps.text(), 'the SQL text shows literally'
        steps.no_script_ran()
        steps.shot('collected-sql')
        steps.open_tab('scry-tab-Functions', '#functions tbody tr', 'collected-functions')

        # The configuration: edit the rules, save, and the id moves on.
        driver.get(console + '#/config')
        text = wait_for('the configuration', lambda: driver.find_elements('id', 'config-text'))[0]
        before = int(driver.find_element('id', 'config-id').text)
        driver.execute_script('arguments[0].value = arguments[1]', text, json.dumps(config('Edited rule')))
        driver.find_element('id', 'config-save').click()
        wait_for('the saved id', lambda: driver.find_element('id', 'config-id').text == str(before + 1))
        steps.shot('config-saved')
        served = servers.get_console('/api/config')
        assert served['id'] == before + 1 and 'Edited rule' in served['text'], 'the daemon serves the edit'
        steps.no_script_ran()
        print('console browser test passed')
        return 0
    finally:
        if driver:
            driver.quit()
        servers.stop()
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    for name in ('--devd', '--php', '--extension', '--artifacts'):
        parser.add_argument(name, required=True)
    return run(parser.parse_args())


if __name__ == '__main__':
    sys.exit(main())
