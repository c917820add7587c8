<?php
// Layouts of the component are included by its code, never requested directly;
// the web server refuses this folder.
defined('CORVANE') or die('Forbidden.');
