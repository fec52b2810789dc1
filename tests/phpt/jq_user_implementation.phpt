--TEST--
Job Queue: a user class may not implement JobDefinition
--FILE--
<?php
class MyJob implements Quorix\JobQueue\JobDefinition
{
    public function getName(): ?string { return null; }
    public function setName(?string $name = null): Quorix\JobQueue\JobDefinition { return $this; }
}
echo "not reached\n";
?>
--EXPECTF--
Fatal error: Quorix\JobQueue\JobDefinition interface can't be implemented by user classes in %s on line %d
