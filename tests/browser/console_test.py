#!/usr/bin/env python3
"""The console in a real browser: Debian's chromium, headless, driven through chromedriver.

Starts quorix-devd with its console, serves PHP pages with the built extension through
`php -S`, sends requests (hostile ones among them), and checks what the console shows:
the list filling live, a request's events, a code trace (tree and flame graph), a collected
request with SQL and its N+1 statements marked (SQLite, and the real MariaDB that
scripts/test-db.sh starts), two requests of one URL compared, a minted token that collects the
next request, queues and jobs that PHP made (a queue suspended and resumed from the page, a
recurring job's next runs, a job's history), and a configuration saved from the page and
served by the daemon. No script of the collected data runs.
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


def wait_for(what, check, limit=LIMIT, state=None):
    """`state`, when given, tells what there was instead."""
    deadline = time.monotonic() + limit
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError('timed out waiting for ' + what + (': ' + str(state()) if state else ''))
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
    'orders.php': r'''<?php
$db = new PDO(sprintf('mysql:host=%s;port=%s;dbname=%s', getenv('QUORIX_TEST_MYSQL_HOST'),
                      getenv('QUORIX_TEST_MYSQL_PORT'), getenv('QUORIX_TEST_MYSQL_DATABASE')),
              getenv('QUORIX_TEST_MYSQL_USER'), getenv('QUORIX_TEST_MYSQL_PASSWORD'));
$db->exec('CREATE TABLE IF NOT EXISTS console_orders (id INT PRIMARY KEY AUTO_INCREMENT, customer INT)');
foreach ([1, 2, 3, 4, 5] as $customer) {
    $st = $db->prepare('SELECT * FROM console_orders WHERE customer = ?');
    $st->execute([$customer]);
}
echo "orders\n";
''',
    'jobs.php': r'''<?php
use Quorix\JobQueue\{HTTPJob, JobQueue, QueueDefinition, RecurringSchedule};
$jq = new JobQueue();
$queue = $jq->addQueue('reports', new QueueDefinition(QueueDefinition::PRIORITY_HIGH));
$site = 'http://' . $_SERVER['HTTP_HOST'];
$queue->scheduleJob((new HTTPJob("$site/trace.php"))->setName('<b>once</b>'));
$queue->scheduleJob((new HTTPJob("$site/trace.php"))->setName('yearly'), new RecurringSchedule('0 3 1 1 *'));
echo "queued\n";
''',
}


class Databases:
    """The tests' own PostgreSQL and MariaDB (scripts/test-db.sh), stopped at the end."""

    def __init__(self, script):
        self.script = script
        started = subprocess.run([script, 'start'], capture_output=True, text=True, check=True)
        self.env = dict(line.split('=', 1) for line in started.stdout.splitlines() if '=' in line)

    def stop(self):
        subprocess.run([self.script, 'stop', self.env['QUORIX_TEST_DB_DIR']], check=False)


class Servers:
    def __init__(self, args, work, databases):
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
             '--console', f'127.0.0.1:{self.console_port}', '--jobs-db', os.path.join(work, 'jobs.db')],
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
            for module in ('pdo', 'pdo_sqlite', 'mysqlnd', 'pdo_mysql'):
                if module not in built_in:
                    f.write(f'extension={module}\n')
        env = dict(os.environ, PHP_INI_SCAN_DIR='', **databases.env)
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

    def click(self, how, what):
        """Clicks an element that live updates may redraw between finding and clicking it."""
        from selenium.common.exceptions import NoSuchElementException, StaleElementReferenceException

        def clicked():
            try:
                self.driver.find_element(how, what).click()
                return True
            except (NoSuchElementException, StaleElementReferenceException):
                return False
        wait_for(f'a click on {what}', clicked)

    def open_tab(self, button, shows, name):
        """Clicks `button`, waits for what it shows (a CSS selector) and keeps a screenshot."""
        self.click('id', button)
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
    for old in os.listdir(args.artifacts):  # the screenshots of this run only
        if old.endswith('.png'):
            os.remove(os.path.join(args.artifacts, old))
    work = tempfile.mkdtemp(prefix='quorix-console-')
    databases = Databases(args.test_db)
    servers = None
    driver = None
    try:
        servers = Servers(args, work, databases)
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
        steps.click('partial link text', 'event.php')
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
        steps.click('partial link text', 'trace.php')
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

        # The same URL again: its page links to Compare with the one before.
        servers.site(f'/shop.php?q={hostile_sql}', opener)
        same_url = wait_for('the repeated request', lambda: [
            row for row in servers.get_console('/api/requests?url=shop.php')['rows']
            if row['collected'] and row['sql'] and row['url'] == collected[0]['url'] and row['id'] != collected[0]['id']])
        driver.get(console + f'#/request/{same_url[0]["id"]}')
        steps.click('id', 'compare-link')
        wait_for('the comparison', lambda: driver.find_elements('css selector', '#compare tbody tr'))
        compared = driver.find_element('id', 'compare').text
        assert 'Queries' in compared and 'Duration' in compared, compared
        assert driver.find_elements('id', 'compare-functions'), 'the functions of both requests are compared'
        steps.no_script_ran()
        steps.shot('compare')

        # SQL against MariaDB: the statement repeated with other values is marked N+1.
        servers.site('/orders.php', opener)
        mariadb = wait_for('the MariaDB request collected', lambda: [
            row for row in servers.get_console('/api/requests?url=orders.php')['rows'] if row['sql']])
        driver.get(console + f'#/request/{mariadb[0]["id"]}')
        wait_for('the collected tabs', lambda: driver.find_elements('id', 'scry-tab-SQL'))
        steps.open_tab('scry-tab-SQL', '#sql table', 'mariadb-sql-tab')
        wait_for('the MariaDB N+1 mark', lambda: 'N+1 ×5' in steps.text())
        assert 'console_orders' in steps.text()
        steps.shot('mariadb-sql')

        # Jobs that PHP queued: the queue suspended and resumed from the page.
        assert servers.site('/jobs.php') == 'queued\n'
        driver.get(console + '#/jobs')
        def queue_row():
            rows = [row for row in driver.find_elements('css selector', '#queues tbody tr') if 'reports' in row.text]
            return rows[0] if rows else None
        queue_id = wait_for('the reports queue', queue_row).get_attribute('data-id')
        wait_for('the one-off job done', lambda: 'completed' in steps.text() and 'yearly' in steps.text(),
                 state=lambda: {'page': steps.text(), 'served': servers.get_console('/api/jobs')['jobs']})
        steps.shot('jobs')
        steps.click('id', f'queue-suspend-{queue_id}')
        wait_for('the queue suspended', lambda: driver.find_elements('id', f'queue-resume-{queue_id}'))
        jobs = servers.get_console('/api/jobs')
        assert [q for q in jobs['queues'] if q['name'] == 'reports'][0]['suspended']
        assert [j for j in jobs['jobs'] if j['name'] == 'yearly'][0]['status'] == 'STATUS_SUSPENDED'
        steps.shot('queue-suspended')
        steps.click('id', f'queue-resume-{queue_id}')
        wait_for('the queue resumed', lambda: driver.find_elements('id', f'queue-suspend-{queue_id}'))
        assert not [q for q in servers.get_console('/api/jobs')['queues'] if q['name'] == 'reports'][0]['suspended']
        steps.click('partial link text', 'yearly')
        wait_for('the job history', lambda: 'JOB_QUEUED' in steps.text() and '0 3 1 1 *' in steps.text())
        steps.no_script_ran()
        steps.shot('job')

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
        if servers:
            servers.stop()
        databases.stop()
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    for name in ('--devd', '--php', '--extension', '--artifacts', '--test-db'):
        parser.add_argument(name, required=True)
    return run(parser.parse_args())


if __name__ == '__main__':
    sys.exit(main())
